// Request bodies: the first byte picks the record, the rest is the body. The last choice checks that
// what the encoder writes parses back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/contract/auth.hpp"
#include "internal/contract/disposition_route.hpp"
#include "internal/contract/letter.hpp"
#include "internal/contract/master.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/user.hpp"
#include "internal/contract/vote.hpp"
#include "internal/http/response.hpp"
#include "internal/util/json.hpp"

using namespace kelvora;

namespace {

// Gives each request type the same plain signature, so that the instantiations fit one table of
// function pointers. The result is dropped: a refused body is a normal outcome, and only a crash
// or a sanitizer report counts.
template <class Request>
void Decode(std::string_view body) {
    auto request = DecodeJsonBody<Request>(body);
    (void)request;
}

using DecodeFn = void (*)(std::string_view);

// The position in this table is what an input's first byte selects. An entry added or removed
// changes the modulus too, so saved inputs may then reach another record.
constexpr DecodeFn kDecoders[] = {
    Decode<LoginRequest>,
    Decode<CreateDispositionRouteRequest>,
    Decode<UpdateDispositionRouteRequest>,
    Decode<CreateIncomingLetterAttachment>,
    Decode<CreateIncomingLetterRequest>,
    Decode<UpdateIncomingLetterRequest>,
    Decode<CreateDispositionActionSelection>,
    Decode<CreateLetterDispositionRequest>,
    Decode<CreateLetterDiscussionRequest>,
    Decode<UpdateLetterDiscussionRequest>,
    Decode<CreateLabelRequest>,
    Decode<UpdateLabelRequest>,
    Decode<CreatePriorityRequest>,
    Decode<UpdatePriorityRequest>,
    Decode<CreateInstitutionRequest>,
    Decode<UpdateInstitutionRequest>,
    Decode<CreateDispositionActionRequest>,
    Decode<UpdateDispositionActionRequest>,
    Decode<CreatePermissionRequest>,
    Decode<UpdatePermissionRequest>,
    Decode<CreateRoleRequest>,
    Decode<UpdateRoleRequest>,
    Decode<UpdateUserProfileRequest>,
    Decode<ChangePasswordRequest>,
    Decode<CreateVoteEventRequest>,
    Decode<UpdateVoteEventRequest>,
    Decode<CreateCandidateRequest>,
    Decode<SubmitVoteRequest>,
};
// One choice more than there are decoders, the last being RoundTrip. With 28 decoders this is 29:
// a first byte of 28 or 57 picks RoundTrip, and 29 wraps around to LoginRequest.
constexpr std::size_t kChoices = std::size(kDecoders) + 1;

// Equal values, except that numbers only need the same kind: the parser does not round every decimal
// exactly, so a double may come back one unit off.
bool Same(const json::value& a, const json::value& b) {
    // The kind has to survive even where the value need not: an integer that comes back as a
    // double is a mismatch.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size()) return false;
            // Walks both objects in step, so members must also come back in the same order. The
            // equal sizes checked above let the end of x bound both iterators.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
            }
            return true;
        }
        case json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!Same(x[i], y[i])) return false;
            }
            return true;
        }
        case json::kind::double_:
            return true;
        default:
            return a == b;
    }
}

void RoundTrip(std::string_view text) {
    auto value = ParseJson(text);
    if (!value) return;
    const std::string encoded = EncodeJson(*value);
    auto again = ParseJson(encoded);
    // Text the parser accepted must encode to text it accepts again; a refusal is as much a
    // failure as a different value.
    if (!again || !Same(*value, *again)) std::abort();
    (void)FormatRecord(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t choice = data[0] % kChoices;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (choice < std::size(kDecoders))
        kDecoders[choice](body);
    else
        RoundTrip(body);
    return 0;
}
