// The chains' encodings against values computed independently from docs/audit.md (its Python reference).
#include <gtest/gtest.h>

#include "internal/processor/letter_chain.hpp"
#include "internal/util/canonical_json.hpp"

namespace kelvora {
namespace {

// The output is compared as exact bytes. Keys sort by byte value, so "Z" comes before "e" and "é"
// last. Exponents are written out, 100.0 loses its fraction and -0.0 its sign.
// 18446744073709551615 is 2^64 - 1, which a double cannot hold, so integers must keep their full
// precision. Characters such as < and & stay unescaped here, unlike in the logger's JSON.
TEST(CanonicalJson, SortsKeysDropsSpaceAndWritesNumbersPlainly) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {R"({"b":[1,2.5,null,true],"a":"x\"\n\u0001é","c":1e22,"d":1.5e-7,"e":100.0,"f":-3})",
         R"({"a":"x\"\n\u0001é","b":[1,2.5,null,true],"c":10000000000000000000000,"d":0.00000015,"e":100,"f":-3})"},
        {R"( { "z" : { "y" : [ ] , "x" : { } } } )", R"({"z":{"x":{},"y":[]}})"},
        {R"(["<&>", "\t\b\f\r\u001f/"])", R"(["<&>","\t\b\f\r\u001f/"])"},
        {R"({"é":1,"e":2,"Z":3})", R"({"Z":3,"e":2,"é":1})"},
        {"18446744073709551615", "18446744073709551615"},
        {"-0.0", "0"},
    };
    for (const auto& c : cases) {
        auto v = ParseJson(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(CanonicalJson(*v), c.out) << c.in;
    }
}

// The steps build on each other: the state hash starts the chain, the log row extends it and the
// row's hash goes into the seal. A change in an early encoding therefore makes the later digests
// fail too, so look at the first failure.
TEST(ChainEncoding, HashesMatchTheDocumentedReference) {
    ChainLogRow log;
    log.LetterID = *ParseUuid("0b9e0a5e-5a4f-4a11-9c6e-3f0a3c1c2d01");
    log.ActionType = "status.changed";
    log.ActorUserID = ParseUuid("a1000000-0000-4000-8000-000000000001");
    log.FromStatus = "new";
    log.ToStatus = "read";
    log.Context = json::object{};
    log.OccurredAt = "2027-01-03T10:00:00.123456Z";
    EXPECT_EQ(DigestHex(LogHash(log)), "4eb9024eb55d187f67c2a80e5a2067e8af64ed9b1c6562103e535bf13d0a92e5");

    LetterIncoming letter;
    letter.LetterNumber = "KVRI0001";
    letter.Subject = "Subject \"q\"";
    letter.ReferenceNumber = "REF/1";
    // Given at +07:00 on purpose: the encoding converts to UTC with six fractional digits, so
    // 08:00 becomes 01:00:00.000000Z.
    letter.ReceivedDate = *ParseRfc3339("2026-12-30T08:00:00+07:00");
    letter.Status = "read";
    letter.PriorityID = ParseUuid("f2000000-0000-4000-8000-000000000004");
    letter.CreatedBy = *ParseUuid("a1000000-0000-4000-8000-000000000001");
    // b.pdf is stored before a.pdf, but the expected encoding lists a.pdf first, so the hash does
    // not depend on the order of the attachments.
    std::vector<LetterIncomingAttachment> files(2);
    files[0].FileURL = "http://x/b.pdf";
    files[0].FileName = "b.pdf";
    files[0].FileType = "application/pdf";
    files[1].FileURL = "http://x/a.pdf";
    files[1].FileName = "a.pdf";
    files[1].FileType = "application/pdf";
    const LetterState state = IncomingStateOf(letter, files);
    EXPECT_EQ(
        StateEncoding(letter_kind::kIncoming, state),
        R"(["incoming","KVRI0001","Subject \"q\"",null,"REF/1","2026-12-30T01:00:00.000000Z",null,"read",null,)"
        R"("f2000000-0000-4000-8000-000000000004","a1000000-0000-4000-8000-000000000001",null,)"
        R"([["file","http://x/a.pdf","a.pdf","application/pdf"],["file","http://x/b.pdf","b.pdf","application/pdf"]]])");
    EXPECT_EQ(DigestHex(StateHash(letter_kind::kIncoming, state)),
              "61f701a18f6439eaac4f8e89ef218d5447933af1c681e4a484d063b165bce92a");
    // An empty state encodes as a bare null, not as an array of nulls.
    EXPECT_EQ(StateEncoding(letter_kind::kOutgoing, LetterState{}), "null");

    // Row 2 of the chain, after a first row whose hash is taken as zero here.
    ChainPosition at = NewChain(letter_kind::kIncoming, log.LetterID, StateHash(letter_kind::kIncoming, state));
    at.seq = 1;
    log.ID = *ParseUuid("c0000000-0000-4000-8000-000000000001");
    // NextChainRow also advances the position it is given: seq goes from 1 to 2 and last becomes
    // the new row's hash. Rows must therefore be made in chain order from the same position.
    LetterChainRow row = NextChainRow(at, log);
    EXPECT_EQ(row.Seq, 2);
    EXPECT_EQ(DigestHex(row.RowHash), "b9a2ed20253bed0c1ab6f040ad1df57debe8d376f8b796114d61fb7a047eb40e");
    EXPECT_EQ(at.seq, 2);
    EXPECT_EQ(at.last, row.RowHash);

    LetterChainSeal seal;
    seal.PeriodEnd = *ParseRfc3339("2027-01-03T10:00:00Z");
    // The name stops at the minute, so the seconds of PeriodEnd do not appear in it.
    EXPECT_EQ(SealName(seal), "2027-01-03T10:00Z");
    EXPECT_EQ(DigestHex(SealHash(seal, {{1, "incoming", log.LetterID, 2, row.RowHash}})),
              "87dec08404cd2929832b0b933e448ea285d0557bebc32e2aede397bb61544426");
}

}  // namespace
}  // namespace kelvora
