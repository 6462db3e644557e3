/*
 * Follows an upload through FileServiceImpl with fakes for storage and for users. The service
 * makes sure that the bucket exists, uploads under a new key and, for avatars only, writes the
 * resulting URL to the user's profile. The fakes log each call before they fail, so the tests can
 * tell how far an upload got. ExpectKey checks the generated keys by shape, since their object id
 * differs each time.
 */
#include "internal/service/file_service.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/util/time.hpp"

using namespace kelvora;

namespace {

// Records the calls and fails where told.
class FakeStorage final : public FileStorage {
public:
    // One list for both methods, so the order between ensuring a bucket and uploading to it is
    // recorded too.
    std::vector<std::string> calls;
    std::string key, content, content_type;
    std::optional<Error> ensure_error, upload_error;

    Status EnsureBucket(const Context&, std::string_view bucket) override {
        calls.push_back("ensure " + std::string(bucket));
        if (ensure_error) return Fail(*ensure_error);
        return {};
    }
    Result<std::string> Upload(const Context&, std::string_view bucket, std::string_view k, std::string_view c,
                               std::string_view type) override {
        calls.push_back("upload " + std::string(bucket));
        key = k;
        content = c;
        content_type = type;
        if (upload_error) return Fail(*upload_error);
        // The returned URL is built from the bucket and key received. Tests can thus work out the
        // expected link from storage.key, although the key is generated inside the service.
        return "http://files.example/" + std::string(bucket) + "/" + std::string(k);
    }
};

// Only the profile update is used by uploads.
class FakeUsers final : public UserProcessor {
public:
    std::vector<std::pair<Uuid, UpdateUserProfileRequest>> updates;
    std::optional<Error> update_error;

    Result<UserProfileResponse> UpdateUserProfile(const Context&, const Uuid& id,
                                                  const UpdateUserProfileRequest& request) override {
        // Logged ahead of the error check, so an update that fails still counts. The "profile" row
        // expects exactly one.
        updates.emplace_back(id, request);
        if (update_error) return Fail(*update_error);
        UserProfileResponse r;
        r.UserID = id;
        r.AvatarURL = request.AvatarURL;
        return r;
    }

    Result<UserResponse> GetUserByID(const Context&, const Uuid&) override { return Unused<UserResponse>(); }
    Result<UserResponse> GetUserByEmail(const Context&, const std::string&) override { return Unused<UserResponse>(); }
    Result<User> GetUserEntityByEmail(const Context&, const std::string&) override { return Unused<User>(); }
    Result<std::vector<RoleResponse>> GetUserRoles(const Context&, const Uuid&) override {
        return Unused<std::vector<RoleResponse>>();
    }
    Result<std::vector<std::string>> GetUserPermissionCodes(const Context&, const Uuid&) override {
        return Unused<std::vector<std::string>>();
    }
    Result<UserListResult> ListUsersWithFilters(const Context&, const ListUsersRequest&) override {
        return Unused<UserListResult>();
    }
    Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context&, const std::optional<std::string>&,
                                                               std::int64_t) override {
        return Unused<std::vector<UserResponse>>();
    }
    Result<UserProfileResponse> GetUserProfile(const Context&, const Uuid&) override {
        return Unused<UserProfileResponse>();
    }
    Status ChangePassword(const Context&, const Uuid&, const ChangePasswordRequest&) override {
        ADD_FAILURE() << "unexpected call";
        return Fail("unused");
    }

private:
    template <class T>
    Result<T> Unused() {
        // Marks the test as failed without leaving the function, so an error result is still
        // returned and the service can finish its call.
        ADD_FAILURE() << "unexpected call";
        return Fail("unused");
    }
};

// Key shape with the UTC date of the moment of the call (either side of a midnight passing meanwhile).
void ExpectKey(const std::string& key, std::string_view prefix, const Uuid& user, std::string_view ext, Time before,
               Time after) {
    // The object id must look like a random UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b. With an empty ext nothing may follow the id, not even a dot. The date is
    // the only captured group and is compared below.
    std::regex shape(std::string(prefix) + "/" + UuidText(user) +
                     R"(/(\d{4}/\d{2}/\d{2})/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})" +
                     (ext.empty() ? std::string() : "\\." + std::string(ext)));
    std::smatch m;
    // Leaves the helper if the shape is wrong, because m[1] holds no date then.
    ASSERT_TRUE(std::regex_match(key, m, shape)) << key;
    // Takes the date text from BuildObjectKey itself, so this check adds no date formatting of its
    // own. Starting at 38 skips 1 + 36 + 1 characters, and the 10 taken are 4 + 1 + 2 + 1 + 2, as
    // in 2025/03/07.
    auto date = [](Time t) {
        std::string k = BuildObjectKey("", "", kNilUuid, t, kNilUuid);
        return k.substr(38, 10);  // "/" + 36 + "/" then YYYY/MM/DD
    };
    EXPECT_TRUE(m[1] == date(before) || m[1] == date(after)) << key;
}

// Members are constructed in the order they are declared, and service is given the addresses of
// storage and users. It therefore has to stay below them. Each test gets a new fixture, so the
// logs start empty.
class FileServiceTest : public ::testing::Test {
protected:
    FakeStorage storage;
    FakeUsers users;
    FileServiceImpl service{&storage, users, "profile", "documents"};
    Uuid user = NewUuid();
    Context ctx;
};

}  // namespace

TEST_F(FileServiceTest, AvatarIsStoredAndBecomesTheProfilePicture) {
    // The clock is read on both sides of the call, so the key may carry the date of either moment
    // and a change of day in between does no harm.
    Time before = Now();
    auto url = service.UploadProfileAvatar(ctx, user, "me/photo.JPG", "PNGDATA", "image/png");
    Time after = Now();
    ASSERT_TRUE(url) << url.error().message();

    // The bucket comes first, since an upload into a missing bucket could not succeed.
    EXPECT_EQ(storage.calls, (std::vector<std::string>{"ensure profile", "upload profile"}));
    // The file name was "me/photo.JPG", and only its extension, in lower case, ends up in the key.
    ExpectKey(storage.key, "profile", user, "jpg", before, after);
    EXPECT_EQ(storage.content, "PNGDATA");
    EXPECT_EQ(storage.content_type, "image/png");
    EXPECT_EQ(*url, "http://files.example/profile/" + storage.key);

    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(users.updates.size(), 1u);
    const auto& [id, request] = users.updates[0];
    EXPECT_EQ(id, user);
    EXPECT_EQ(request.AvatarURL, *url);
    // Nothing but the avatar is touched.
    EXPECT_FALSE(request.FullName || request.DisplayName || request.Phone || request.JobTitle || request.EmployeeNo ||
                 request.Bio || request.Timezone || request.Locale || request.Preferences || request.NotificationPrefs);
}

TEST_F(FileServiceTest, DocumentIsStoredWithoutProfileChange) {
    Time before = Now();
    // "README" has no dot, so the key is expected to end right after the object id.
    auto stored = service.UploadDocument(ctx, user, "README", "text", "text/plain");
    Time after = Now();
    ASSERT_TRUE(stored) << stored.error().message();

    EXPECT_EQ(storage.calls, (std::vector<std::string>{"ensure documents", "upload documents"}));
    ExpectKey(storage.key, "documents", user, "", before, after);
    // The caller gets both the key and the URL, and both must belong to the object that was really
    // stored.
    EXPECT_EQ(stored->Key, storage.key);
    EXPECT_EQ(stored->URL, "http://files.example/documents/" + storage.key);
    EXPECT_EQ(storage.content_type, "text/plain");
    EXPECT_TRUE(users.updates.empty());
}

// User, name and content are the same in both uploads, so only the newly made object id can keep
// the second from replacing the first.
TEST_F(FileServiceTest, KeysAreFreshForEveryUpload) {
    ASSERT_TRUE(service.UploadDocument(ctx, user, "a.pdf", "1", ""));
    // Copied, as the next upload overwrites storage.key.
    std::string first = storage.key;
    ASSERT_TRUE(service.UploadDocument(ctx, user, "a.pdf", "1", ""));
    EXPECT_NE(first, storage.key);
}

TEST_F(FileServiceTest, FailuresEndTheUploadWithTheirText) {
    // ensure, upload and update are the errors handed to the fakes, at most one for each row.
    // calls and updates tell how far the service may go: a failed bucket leaves only "ensure
    // profile", while a failed profile update comes after both storage calls and one logged
    // update. The text of the first error must reach the caller unchanged.
    struct Case {
        std::string name;
        bool avatar;
        std::optional<Error> ensure, upload, update;
        std::vector<std::string> calls;
        std::size_t updates;
        std::string want;
    } cases[] = {
        {"bucket",
         true,
         Error::Internal("AccessDenied: no"),
         std::nullopt,
         std::nullopt,
         {"ensure profile"},
         0,
         "AccessDenied: no"},
        {"object",
         true,
         std::nullopt,
         Error::Internal("InternalError: disk full"),
         std::nullopt,
         {"ensure profile", "upload profile"},
         0,
         "InternalError: disk full"},
        // The stored object stays; only the error is reported.
        {"profile",
         true,
         std::nullopt,
         std::nullopt,
         Error::Database("ERROR: boom (SQLSTATE XX000)", "XX000"),
         {"ensure profile", "upload profile"},
         1,
         "ERROR: boom (SQLSTATE XX000)"},
        {"document bucket",
         false,
         Error::Internal("NoSuchBucket"),
         std::nullopt,
         std::nullopt,
         {"ensure documents"},
         0,
         "NoSuchBucket"},
        {"document object",
         false,
         std::nullopt,
         Error::Internal("SlowDown"),
         std::nullopt,
         {"ensure documents", "upload documents"},
         0,
         "SlowDown"},
    };
    for (const auto& tc : cases) {
        // The fixture's own service is not used here. New fakes for each row keep the call lists
        // separate and let each row carry its own errors.
        FakeStorage s;
        FakeUsers u;
        s.ensure_error = tc.ensure;
        s.upload_error = tc.upload;
        u.update_error = tc.update;
        FileServiceImpl svc(&s, u, "profile", "documents");
        // The two upload methods return different result types, so just the message is carried out
        // of the branches and compared once.
        std::string text;
        if (tc.avatar) {
            auto r = svc.UploadProfileAvatar(ctx, user, "a.png", "x", "image/png");
            ASSERT_FALSE(r) << tc.name;
            text = r.error().message();
        } else {
            auto r = svc.UploadDocument(ctx, user, "a.png", "x", "image/png");
            ASSERT_FALSE(r) << tc.name;
            text = r.error().message();
        }
        EXPECT_EQ(text, tc.want) << tc.name;
        EXPECT_EQ(s.calls, tc.calls) << tc.name;
        EXPECT_EQ(u.updates.size(), tc.updates) << tc.name;
    }
}

TEST_F(FileServiceTest, WithoutStorageEveryUploadFails) {
    // Storage is passed by pointer and may be null. Both kinds of upload must then return an error
    // instead of using it, and the avatar must fail before the profile is touched, which the last
    // check confirms.
    FileServiceImpl svc(nullptr, users, "profile", "documents");
    auto avatar = svc.UploadProfileAvatar(ctx, user, "a.png", "x", "image/png");
    ASSERT_FALSE(avatar);
    EXPECT_EQ(avatar.error().message(), "file storage is not available");
    EXPECT_FALSE(svc.UploadDocument(ctx, user, "a.png", "x", "image/png"));
    EXPECT_TRUE(users.updates.empty());
}
