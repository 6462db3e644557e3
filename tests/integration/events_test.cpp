// Events of the letter workflows, through the real server: which changes write which events, for whom.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

constexpr const char* kLetters = "/api/v1/letters/incoming";

json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

class EventsTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        law_ = EnsureDepartment(db(), {.code = "LAW"});
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        reader_ = CreateUser(db(), {.name = "Reader", .departments = {"FIN"}});
        second_reader_ = CreateUser(db(), {.name = "Second reader", .departments = {"FIN"}});
        lawyer_ = CreateUser(db(), {.name = "Lawyer", .departments = {"LAW"}});
        db().Exec(
            "INSERT INTO app_settings(key, value) VALUES ('INCOMING_LETTER_RECIPIENTS', "
            "'{\"department_codes\": [\"FIN\"]}')");
        clerk_http_.emplace(ClientFor(clerk_));
        reader_http_.emplace(ClientFor(reader_));
    }

    HttpClient& clerk() { return *clerk_http_; }
    HttpClient& reader() { return *reader_http_; }

    std::string Register(const std::string& subject) {
        auto r = clerk().Post(kLetters, json::object{{"subject", subject}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // type, actor, letter and the sorted audience of every event, in id order.
    SqlRows Events() {
        return db().Exec(
            "SELECT e.type, e.actor_user_id::text, e.letter_id::text, "
            "(SELECT string_agg(a.user_id::text, ',' ORDER BY a.user_id) FROM event_audience a "
            "WHERE a.event_id = e.id) FROM events e ORDER BY e.id");
    }
    std::string Audience(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
        return out;
    }
    json::object LastData() {
        return ParseJsonText(*db().Scalar("SELECT data::text FROM events ORDER BY id DESC LIMIT 1")).as_object();
    }
    static json::value ParseJsonText(const std::string& text) { return json::parse(text); }

    std::string law_;
    CreatedUser clerk_, reader_, second_reader_, lawyer_;
    std::optional<HttpClient> clerk_http_, reader_http_;
};

TEST_F(EventsTest, EachChangeWritesItsEventForTheUsersItConcerns) {
    // A registration that fails leaves no event.
    auto refused = clerk().Post(kLetters, json::object{{"subject", "Bad"}, {"priority_id", NewId()}});
    EXPECT_EQ(refused.status, 500) << refused.Describe();
    EXPECT_EQ(db().Count("SELECT count(*) FROM events"), 0);

    const std::string letter = Register("Events");
    const std::string recipients = Audience({reader_.id, second_reader_.id});
    ASSERT_EQ(Events(), (SqlRows{{"letter.registered", clerk_.id, letter, recipients}}));
    const std::string number = *db().Scalar("SELECT letter_number FROM letters_incoming WHERE id = $1", {letter});
    EXPECT_EQ(LastData(), (json::object{{"letter_id", letter}, {"letter_number", number}, {"subject", "Events"}}));

    ASSERT_EQ(clerk().Put(std::string(kLetters) + "/" + letter, json::object{{"subject", "Events, again"}}).status,
              200);
    ASSERT_EQ(clerk()
                  .Post("/api/v1/letters/dispositions/" + letter,
                        json::object{{"letter_id", letter}, {"to_department_ids", json::array{law_}}})
                  .status,
              201);
    auto said =
        clerk().Post("/api/v1/letters/discussions/" + letter,
                     json::object{{"message", "See this"}, {"mentions", {{"user_ids", json::array{lawyer_.id}}}}});
    ASSERT_EQ(said.status, 201) << said.Describe();
    const std::string discussion = Str(Data(said).at("id"));
    // An edit announces only the newly mentioned.
    ASSERT_EQ(clerk()
                  .Put("/api/v1/letters/discussions/" + letter + "/" + discussion,
                       json::object{{"message", "See this, both"},
                                    {"mentions", {{"user_ids", json::array{lawyer_.id, reader_.id}}}}})
                  .status,
              200);
    ASSERT_EQ(
        clerk()
            .Put("/api/v1/letters/discussions/" + letter + "/" + discussion, json::object{{"message", "Same people"}})
            .status,
        200);
    ASSERT_EQ(reader().Post(std::string(kLetters) + "/" + letter + "/read", json::object{}).status, 200);
    ASSERT_EQ(reader().Post(std::string(kLetters) + "/" + letter + "/read", json::object{}).status, 200);
    EXPECT_EQ(Str(LastData().at("status")), "read");
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + letter).status, 200);
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + letter).status, 200);

    const SqlRows want = {
        {"letter.registered", clerk_.id, letter, recipients},   {"letter.updated", clerk_.id, letter, recipients},
        {"disposition.created", clerk_.id, letter, lawyer_.id}, {"discussion.mention", clerk_.id, letter, lawyer_.id},
        {"discussion.mention", clerk_.id, letter, reader_.id},  {"receipt.changed", reader_.id, letter, reader_.id},
        {"letter.removed", clerk_.id, letter, recipients},
    };
    EXPECT_EQ(Events(), want);
}

}  // namespace
}  // namespace kelvora::itest
