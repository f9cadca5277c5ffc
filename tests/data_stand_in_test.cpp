// The stand-in sidecar behind the real program: drafts, history settings, schema cache and files
// kept in its SQLite store, and the catalogue and generation against a real PostgreSQL server
// (scripts/pg.sh; skipped when CORVANE_TEST_PG_HOST is unset).
#include "support/headless_shell.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in.hpp"
#include "support/test_sidecar.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using testing_support::read_file;
namespace fs = std::filesystem;
using testing_support::Answer;
using testing_support::TestSidecar;

using StandIn = testing_support::StandInSidecar;
using testing_support::fresh_temp_dir;

// Builds the payload `drafts_save` takes. `base` is the revision the edit was made on, 0 for a
// draft never stored, and `revision` is the number it claims, so `draft("d1", 2, 1)` means
// revision 2 built on revision 1. The name follows from the id, so two calls with one id differ
// only in revisions and state unless the caller changes the name.
Json draft(const std::string& id, int revision, int base, Json state = {{"step", 1}}) {
    return {{"draft_id", id},       {"name", "Draft " + id}, {"state", std::move(state)},
            {"revision", revision}, {"base_revision", base}, {"last_step", 1}};
}

// Searches live and trashed drafts alike, since the list carries both. An id that is not listed
// comes back as JSON null, which callers tell apart with `is_null()` or `is_object()`. A reply
// without a `drafts` key throws from `at` instead of passing for an empty list.
Json find_draft(const Json& list, const std::string& id) {
    for (const auto& d : list.at("drafts"))
        if (d.at("draft_id") == id) return d;
    return nullptr;
}

TEST(StandInStore, DraftsKeepRevisionsTrashAndSurviveARestart) {
    fs::path data = fresh_temp_dir("drafts");
    {
        StandIn s(data);
        ASSERT_TRUE(s.ready());
        Json first = s.ok("drafts_save", {{"payload", draft("d1", 1, 0)}});
        EXPECT_EQ(first["draft_id"], "d1");
        EXPECT_EQ(first["revision"], 1);
        EXPECT_EQ(first["owner_sub"], "local-only");
        EXPECT_FALSE(first.contains("_evicted_draft_id"));

        Json second = s.ok("drafts_save", {{"payload", draft("d1", 2, 1, {{"step", 2}})}});
        EXPECT_EQ(second["revision"], 2);
        EXPECT_EQ(second["state"]["step"], 2);

        // A save built on revision 1 after revision 2 exists would drop the newer work.
        Json conflict = s.failure("drafts_save", {{"payload", draft("d1", 2, 1)}});
        // Here the stored revision is 2 and the payload's base is 1. The payload carries the same
        // name and state as revision 1, so it brings no change of its own to merge, and a conflict
        // is still expected. The details name the current revision, 2.
        EXPECT_EQ(conflict["code"], "drafts.sync_conflict");
        EXPECT_EQ(conflict["details"]["current_revision"], 2);

        // A draft asked for under another owner answers `drafts.not_found`, the same code as an id
        // that does not exist, although d1 is stored. A null payload and a payload without
        // `draft_id` both end in `drafts.save_failed`.
        struct {
            const char* cmd;
            Json args;
            const char* code;
        } errors[] = {
            {"drafts_get", {{"draftId", "missing"}}, "drafts.not_found"},
            {"drafts_delete", {{"draftId", "missing"}}, "drafts.not_found"},
            {"drafts_restore", {{"draftId", "d1"}, {"ownerSub", "someone-else"}}, "drafts.not_found"},
            {"drafts_save", {{"payload", nullptr}}, "drafts.save_failed"},
            {"drafts_save", {{"payload", {{"name", "no id"}}}}, "drafts.save_failed"},
        };
        for (auto& e : errors) EXPECT_EQ(s.failure(e.cmd, e.args)["code"], e.code) << e.cmd;

        s.ok("drafts_save", {{"payload", draft("d2", 1, 0)}});
        s.ok("drafts_delete", {{"draftId", "d2"}});
        // The page takes the trash from the same list it asks for with includeDeleted false.
        Json listed = s.ok("drafts_list");
        // This must come before the checks on `deleted_at`: `[]` on a null Json turns it into an
        // object and yields null, so a draft missing from the list would look just like one that
        // is not in the trash.
        ASSERT_TRUE(find_draft(listed, "d2").is_object());
        EXPECT_TRUE(find_draft(listed, "d2")["deleted_at"].is_number());
        EXPECT_TRUE(find_draft(listed, "d1")["deleted_at"].is_null());
        EXPECT_EQ(s.ok("drafts_get", {{"draftId", "d1"}})["name"], "Draft d1");

        s.ok("drafts_restore", {{"draftId", "d2"}});
        EXPECT_TRUE(find_draft(s.ok("drafts_list"), "d2")["deleted_at"].is_null());
        // Trashed again on purpose: the next block expects to find d2 still in the trash after a
        // restart, and the last block expects it to be purged.
        s.ok("drafts_delete", {{"draftId", "d2"}});
    }
    {
        StandIn s(data);  // a new sidecar process on the same data folder
        ASSERT_TRUE(s.ready());
        Json listed = s.ok("drafts_list");
        EXPECT_EQ(find_draft(listed, "d1")["revision"], 2);
        EXPECT_TRUE(find_draft(listed, "d2")["deleted_at"].is_number());
    }
    {
        // With a trash life of zero the trashed draft is purged at the next request.
        StandIn s(data, {{"CORVANE_DRAFTS_TRASH_TTL_MS", "0"}});
        ASSERT_TRUE(s.ready());
        Json listed = s.ok("drafts_list");
        // The list no longer holds d2 at all, whereas in the block before it was listed with a
        // numeric `deleted_at`. d1 was never deleted, so the trash life does not touch it, however
        // short.
        EXPECT_TRUE(find_draft(listed, "d2").is_null());
        EXPECT_TRUE(find_draft(listed, "d1").is_object());
    }
    fs::remove_all(data);
}

// Pins the limit of 50 live drafts and which draft gives way. The order of the saves matters:
// cap-0 is written first and not touched again until the restore, so it has the oldest change both
// times a draft is evicted.
TEST(StandInStore, TheFiftyFirstDraftMovesTheOldestToTheTrash) {
    fs::path data = fresh_temp_dir("cap");
    StandIn s(data);
    ASSERT_TRUE(s.ready());
    // Fills the store exactly to the limit with cap-0 to cap-49. No save up to and including the
    // fiftieth may report an eviction; the index in the message shows where it came too early.
    for (int i = 0; i < 50; ++i) {
        Json r = s.ok("drafts_save", {{"payload", draft("cap-" + std::to_string(i), 1, 0)}});
        ASSERT_FALSE(r.contains("_evicted_draft_id")) << i;
    }
    Json r = s.ok("drafts_save", {{"payload", draft("cap-50", 1, 0)}});
    EXPECT_EQ(r["_evicted_draft_id"], "cap-0");
    Json listed = s.ok("drafts_list");
    EXPECT_TRUE(find_draft(listed, "cap-0")["deleted_at"].is_number());
    // 50 live drafts plus the evicted one in the trash. Eviction moves a draft and does not erase
    // it, and a trashed draft does not count towards the limit.
    EXPECT_EQ(listed["drafts"].size(), 51u);
    // Saving an existing draft again does not evict anything.
    EXPECT_FALSE(s.ok("drafts_save", {{"payload", draft("cap-50", 2, 1)}}).contains("_evicted_draft_id"));
    // Restoring the evicted draft puts 51 live again: the next save of any draft evicts the oldest
    // (the restored one, whose last change is still the oldest).
    s.ok("drafts_restore", {{"draftId", "cap-0"}});
    // Revision 3 on base 2, because the save just above stored revision 2. A stale base would be
    // refused as a conflict and the eviction would not be reached. It also shows that saving an
    // existing draft does evict when more than 50 are live.
    EXPECT_EQ(s.ok("drafts_save", {{"payload", draft("cap-50", 3, 2)}})["_evicted_draft_id"], "cap-0");
    EXPECT_TRUE(find_draft(s.ok("drafts_list"), "cap-0")["deleted_at"].is_number());
    fs::remove_all(data);
}

// Two saves built on the same revision are merged when one changes the state and the other the
// name. When both change the same part, the second is refused and the first stays as stored.
TEST(StandInStore, CrossingSavesConflictOnlyWhenTheyChangeTheSamePart) {
    fs::path data = fresh_temp_dir("crossing");
    StandIn s(data);
    ASSERT_TRUE(s.ready());
    // Uses `call`, not `ok`, so a refused save comes back as an answer the loop can inspect. The
    // revision is derived as base + 1, so two calls with base 1 both claim revision 2, which is
    // the crossing under test.
    auto save = [&](const std::string& id, int base, Json state, const std::string& name) {
        Json p = draft(id, base + 1, base, std::move(state));
        p["name"] = name;
        return s.call("drafts_save", {{"payload", p}});
    };
    // The starting point for each case is state step 1 with the name "Old", so a field with one of
    // those values means "this save left that part alone". In the first case one save moves the
    // step from 1 to 2 and keeps "Old", the other keeps step 1 and says "New"; the merged draft
    // has step 2 and "New".
    struct Case {
        const char* what;
        Json first_state;
        const char* first_name;  // lands first, on revision 1
        Json second_state;
        const char* second_name;  // also built on revision 1
        bool conflict;
        Json state;
        const char* name;  // the stored result
    } cases[] = {
        {"rename after autosave", {{"step", 2}}, "Old", {{"step", 1}}, "New", false, {{"step", 2}}, "New"},
        {"autosave after rename", {{"step", 1}}, "New", {{"step", 2}}, "Old", false, {{"step", 2}}, "New"},
        {"two autosaves", {{"step", 2}}, "Old", {{"step", 3}}, "Old", true, {{"step", 2}}, "Old"},
        {"two renames", {{"step", 1}}, "One", {{"step", 1}}, "Two", true, {{"step", 1}}, "One"},
    };
    int n = 0;
    for (auto& c : cases) {
        // A fresh id for each case starts its revisions from nothing. With a shared id the second
        // case would begin at a higher revision and its base numbers would no longer fit.
        std::string id = "x" + std::to_string(n++);
        ASSERT_TRUE(save(id, 0, {{"step", 1}}, "Old").ok);
        ASSERT_TRUE(save(id, 1, c.first_state, c.first_name).ok) << c.what;
        Answer second = save(id, 1, c.second_state, c.second_name);
        EXPECT_EQ(second.ok, !c.conflict) << c.what << ": " << second.error;
        // The failed answer carries its error as text, so the code is searched for inside it and
        // not compared as a field.
        if (!second.ok) {
            EXPECT_NE(second.error.find("drafts.sync_conflict"), std::string::npos) << c.what;
        }
        // Read back whether or not the second save was accepted: after a conflict the stored draft
        // must still be the first save's, for example step 2 and not step 3 for the two autosaves.
        Json stored = s.ok("drafts_get", {{"draftId", id}});
        EXPECT_EQ(stored["state"], c.state) << c.what;
        EXPECT_EQ(stored["name"], c.name) << c.what;
    }
    fs::remove_all(data);
}

TEST(StandInStore, SchemaCachePolicyRetentionAndStatus) {
    fs::path data = fresh_temp_dir("cache");
    Json key = {{"host", "db.local"}, {"port", "5432"}, {"database", "shop"}, {"username", "ada"}};
    Json listing = {{"tables", Json::array({{{"name", "orders"}, {"schema", "shop"}}})},
                    {"schemas", Json::array({"shop"})}};
    {
        StandIn s(data);
        ASSERT_TRUE(s.ready());
        // A lookup that finds nothing is a successful reply with `hit` false, not a failure.
        // Failures are kept for keys that cannot be used, such as the null payload further down.
        EXPECT_EQ(s.ok("schema_cache_get", {{"payload", key}})["hit"], false);
        Json put = key;
        put["data"] = listing;
        s.ok("schema_cache_put", {{"payload", put}});
        Json hit = s.ok("schema_cache_get", {{"payload", key}});
        EXPECT_EQ(hit["hit"], true);
        EXPECT_EQ(hit["data"], listing);
        // The port may arrive as text or as a number. 5432 and "5432" must lead to the same entry,
        // or the same connection would miss its own cache.
        Json numeric_port = key;
        numeric_port["port"] = 5432;
        EXPECT_EQ(s.ok("schema_cache_get", {{"payload", numeric_port}})["hit"], true);
        // Changing one field of the key is enough to miss; a hit here would hand one database's
        // tables to another.
        Json other = key;
        other["database"] = "other";
        EXPECT_EQ(s.ok("schema_cache_get", {{"payload", other}})["hit"], false);
        EXPECT_EQ(s.failure("schema_cache_get", {{"payload", nullptr}})["code"], "schema_cache.invalid_key");

        EXPECT_EQ(s.ok("policy_foundation_get")["attributeSchema"], Json::array());
        Json mappings = Json::array({{{"name", "dept"}, {"claim", "department"}}});
        s.ok("policy_foundation_put", {{"attributeSchema", mappings}});
        // The text "x" is not an array and is refused. The second block still finds the
        // "department" claim, so the refused call did not overwrite the stored mapping.
        EXPECT_EQ(s.failure("policy_foundation_put", {{"attributeSchema", "x"}})["code"],
                  "policy_foundation.invalid_schema");

        EXPECT_EQ(s.ok("settings_get_retention")["retention"], "forever");
        s.ok("settings_set_retention", {{"retention", "30d"}});
        // An empty retention is refused and must leave "30d" in place, which the second block
        // reads back.
        EXPECT_EQ(s.failure("settings_set_retention", {{"retention", ""}})["code"], "settings.invalid_retention");

        // With no console URL set, the snapshot gives a null address and `history_sync` fails with
        // `velloc.not_configured`. The last block repeats both calls with a URL set.
        Json snap = s.ok("status_snapshot");
        EXPECT_EQ(snap["auth"]["session_state"], "not_signed_in");
        EXPECT_EQ(snap["online"], false);
        EXPECT_TRUE(snap["velloc_url"].is_null());
        EXPECT_EQ(s.failure("history_sync")["code"], "velloc.not_configured");
    }
    {
        StandIn s(data);
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(s.ok("schema_cache_get", {{"payload", key}})["hit"], true);
        EXPECT_EQ(s.ok("policy_foundation_get")["attributeSchema"][0]["claim"], "department");
        EXPECT_EQ(s.ok("settings_get_retention")["retention"], "30d");
        // Invalidation takes the same key as the lookup. The hit checked at the top of this block
        // proves there was an entry to remove, so the miss that follows means something.
        s.ok("schema_cache_invalidate", {{"payload", key}});
        EXPECT_EQ(s.ok("schema_cache_get", {{"payload", key}})["hit"], false);
    }
    {
        StandIn s(data, {{"CORVANE_VELLOC_URL", "http://127.0.0.1:9/console"}});
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(s.ok("status_snapshot")["velloc_url"], "http://127.0.0.1:9/console");
        // Once a URL is set, a sync that brings nothing is an ordinary reply with `synced` false
        // and no longer an error.
        EXPECT_EQ(s.ok("history_sync")["synced"], false);
    }
    fs::remove_all(data);
}

// Sets up one folder holding a subfolder, a text file and a binary file, then checks listing,
// reading and the error code for each wrong use of a path.
TEST(StandInStore, FilesAreListedAndReadWithClearErrors) {
    fs::path data = fresh_temp_dir("files");
    const fs::path own = data / "sidecar";  // the stand-in's own data folder, where it may read
    fs::path dir = own / "bundle";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "b.txt") << "hello\nworld";
    // The length 4 is given because the bytes include a zero; built from the literal alone, the
    // string would stop after two bytes. The byte 0xff cannot occur in UTF-8, which makes the file
    // a sure case for `fs.not_text`.
    std::ofstream(dir / "bin.dat", std::ios::binary) << std::string("\xff\xfe\x00\x01", 4);
    StandIn s(data);
    ASSERT_TRUE(s.ready());
    Json listed = s.ok("fs_list_dir", {{"path", dir.string()}});
    // The three entries are `sub`, `b.txt` and `bin.dat`. By name alone `sub` would come last, so
    // finding it at index 0 shows that folders are listed ahead of files.
    ASSERT_EQ(listed["entries"].size(), 3u);
    EXPECT_EQ(listed["entries"][0], Json({{"name", "sub"}, {"path", (dir / "sub").string()}, {"is_dir", true}}));
    EXPECT_EQ(listed["entries"][1]["name"], "b.txt");
    EXPECT_EQ(s.ok("fs_read_text_file", {{"path", (dir / "b.txt").string()}})["content"], "hello\nworld");
    EXPECT_EQ(s.ok("fs_list_dir", {{"path", (dir / "sub").string()}})["entries"], Json::array());

    // Each wrong use has its own code: a missing path, a file where a folder is needed, a folder
    // where a file is needed, an empty path and bytes that are not text.
    struct {
        const char* cmd;
        std::string path;
        const char* code;
    } errors[] = {
        {"fs_list_dir", (own / "missing").string(), "fs.not_found"},
        {"fs_list_dir", (dir / "b.txt").string(), "fs.not_a_directory"},
        {"fs_list_dir", "", "fs.invalid_path"},
        {"fs_read_text_file", (dir / "missing.txt").string(), "fs.not_found"},
        {"fs_read_text_file", dir.string(), "fs.is_a_directory"},
        {"fs_read_text_file", (dir / "bin.dat").string(), "fs.not_text"},
    };
    for (auto& e : errors) {
        Json f = s.failure(e.cmd, {{"path", e.path}});
        EXPECT_EQ(f["code"], e.code) << e.cmd << " " << e.path;
        // The error repeats the path exactly as it was sent, the empty one included.
        EXPECT_EQ(f["details"]["path"], e.path);
    }
    fs::remove_all(data);
}

// ---- against PostgreSQL ------------------------------------------------------------------------

const char* env(const char* name) {
    // Gives an empty string for an unset variable, so results can be streamed, compared or turned
    // into `std::string` without a null check. The pointer belongs to the process environment and
    // must not be freed.
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The scratch server's connection parameters from the environment of scripts/pg.sh or
// scripts/mysql.sh (`prefix` "CORVANE_TEST_PG" or "CORVANE_TEST_MYSQL"); a null override drops a key.
Json db_params(const std::string& prefix, const Json& overrides) {
    // The joined name is a temporary that lives until `env` has returned. The result does not
    // point into it but into the environment, so it may be used afterwards.
    auto var = [&](const char* name) { return env((prefix + name).c_str()); };
    Json p = {{"host", var("_HOST")},     {"port", var("_PORT")},         {"database", var("_DB")},
              {"username", var("_USER")}, {"password", var("_PASSWORD")}, {"sslmode", "disable"}};
    // Overrides are applied over the defaults. `{{"port", "1"}}` replaces a value, `{{"sslmode",
    // nullptr}}` removes the key, and `{{"host", ""}}` keeps the key with an empty value. Tests
    // rely on the difference between a missing key and an empty one.
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it.value().is_null()) p.erase(it.key());
        else p[it.key()] = it.value();
    }
    return p;
}

Json pg_params(const Json& overrides = Json::object()) { return db_params("CORVANE_TEST_PG", overrides); }
Json mysql_params(const Json& overrides = Json::object()) { return db_params("CORVANE_TEST_MYSQL", overrides); }

// One stand-in for a suite, connected before each test to the engine's scratch server; the suite
// is skipped when the server's script did not run.
template <typename Engine>
class StandInDatabase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!*env(Engine::host_var)) return;
        data_ = new fs::path(fresh_temp_dir(Engine::id));
        s_ = new StandIn(*data_);
    }
    static void TearDownTestSuite() {
        delete s_;
        s_ = nullptr;
        if (data_) fs::remove_all(*data_);
        delete data_;
        data_ = nullptr;
    }
    // Connects anew before each test, so a test does not inherit a connection changed by the one
    // before. A skip or a failed assertion here keeps the test body from running, which is why the
    // bodies use `s_` without checking it.
    void SetUp() override {
        if (!s_) GTEST_SKIP() << Engine::host_var << " is not set (" << Engine::script << ")";
        ASSERT_TRUE(s_->ready());
        s_->ok("db_connect", {{"databaseType", Engine::id}, {"connectionParams", Engine::params()}});
    }
    static inline StandIn* s_ = nullptr;
    static inline fs::path* data_ = nullptr;
};

struct PostgresServer {
    static constexpr const char* id = "postgres";
    static constexpr const char* host_var = "CORVANE_TEST_PG_HOST";
    static constexpr const char* script = "scripts/pg.sh pg_start";
    static Json params() { return pg_params(); }
};

struct MySqlServer {
    static constexpr const char* id = "mysql";
    static constexpr const char* host_var = "CORVANE_TEST_MYSQL_HOST";
    static constexpr const char* script = "scripts/mysql.sh mysql_start";
    static Json params() { return mysql_params(); }
};

// `TEST_F` takes its suite name from the class, so each engine gets a plain named class instead of
// a template instance.
class StandInPostgres : public StandInDatabase<PostgresServer> {};
class StandInMySql : public StandInDatabase<MySqlServer> {};

// Checks a good connection, the fallback without SSL, and then a table of bad parameters, each of
// which must end in its own error code without showing the password.
TEST_F(StandInPostgres, ValidateReportsTheConnectionOrTheReason) {
    Json plain = s_->ok("db_validate", {{"databaseType", "postgres"}, {"connectionParams", pg_params()}});
    EXPECT_TRUE(plain["latencyMs"].is_number_integer());
    EXPECT_NE(plain["serverInfo"].get<std::string>().find("PostgreSQL"), std::string::npos);
    EXPECT_TRUE(plain["method"].is_string());
    EXPECT_EQ(plain["sslModeUsed"], "disable");
    EXPECT_FALSE(plain.contains("sslFallbackError"));

    // The test server has no SSL: the default mode falls back and says why.
    Json fallback =
        s_->ok("db_validate", {{"databaseType", "postgres"}, {"connectionParams", pg_params({{"sslmode", nullptr}})}});
    EXPECT_EQ(fallback["sslModeUsed"], "disable");
    EXPECT_TRUE(fallback["sslFallbackError"].is_string());

    // "require" must end in `db.ssl_failed`, with none of the fallback the missing key gets. The
    // last three rows use good PostgreSQL parameters, so the engine name alone decides:
    // "sqlserver" and "snowflake" are known but lack a driver, "ignite" is not supported.
    struct {
        const char* type;
        Json params;
        const char* code;
    } cases[] = {
        {"postgres", pg_params({{"password", "wrong"}}), "db.auth_failed"},
        {"postgres", pg_params({{"username", "nobody"}}), "db.auth_failed"},
        {"postgres", pg_params({{"port", "1"}}), "db.unreachable"},
        {"postgres", pg_params({{"sslmode", "require"}}), "db.ssl_failed"},
        {"postgres", pg_params({{"database", "no_such_db"}}), "db.invalid_config"},
        {"postgres", pg_params({{"host", ""}}), "db.invalid_config"},
        {"postgres", pg_params({{"port", "eighty"}}), "db.invalid_config"},
        {"postgres", pg_params({{"sslmode", "sometimes"}}), "db.invalid_config"},
        {"sqlserver", pg_params(), "db.driver_missing"},
        {"snowflake", pg_params(), "db.driver_missing"},
        {"ignite", pg_params(), "db.unsupported_kind"},
    };
    for (auto& c : cases) {
        Json f = s_->failure("db_validate", {{"databaseType", c.type}, {"connectionParams", c.params}});
        EXPECT_EQ(f["code"], c.code) << c.type << " " << c.params.dump();
        // Searches the whole error, not just its message. The check needs a non-empty password,
        // because searching for an empty string succeeds at position 0 and would fail each case.
        EXPECT_EQ(f.dump().find(env("CORVANE_TEST_PG_PASSWORD")), std::string::npos) << "password leaked";
    }
    // Here the host key is missing, while the table above sends it empty. The error has to name
    // the field at fault.
    Json missing_host = s_->failure(
        "db_validate", {{"databaseType", "postgres"}, {"connectionParams", pg_params({{"host", nullptr}})}});
    EXPECT_EQ(missing_host["details"]["context"]["field"], "host");
    EXPECT_EQ(
        s_->failure("db_validate", {{"databaseType", "oracle"}, {"connectionParams", nullptr}})["details"]["engine"],
        "oracle");
    EXPECT_EQ(s_->failure("db_connect", {{"databaseType", "postgres"}, {"connectionParams", nullptr}})["code"],
              "db.invalid_config");
    Json engines = s_->ok("db_list_supported");
    // Two engines can be connected to, while `engines` describes ten. A change that adds a driver
    // or an engine has to update these numbers.
    EXPECT_EQ(engines["supported"], Json::array({"postgres", "mysql"}));
    EXPECT_EQ(engines["engines"].size(), 10u);
}

// Returns the first item with the name, or JSON null. Items without a `name` are passed over
// instead of throwing. In a list covering several schemas an equal name in an earlier schema would
// win, so callers narrow the list to one schema first.
Json by_name(const Json& list, const std::string& name) {
    for (const auto& item : list)
        if (item.value("name", "") == name) return item;
    return nullptr;
}

// Reads the catalogue, counts and previews through the connection opened in `SetUp`. The numbers
// come from the rows the server script loads, so a change to that data must be matched here.
TEST_F(StandInPostgres, CatalogueCountsAndPreviewActOnTheOpenConnection) {
    Json schemas = s_->ok("db_schemas")["schemas"];
    // The order is part of the check: `public` comes ahead of `lab` and `shop`, which plain
    // alphabetical order would put first.
    EXPECT_EQ(schemas, Json::array({"public", "lab", "shop"}));

    // A brace list with a single string becomes a JSON array, so this sends `["shop"]` and not the
    // bare text.
    Json tables = s_->ok("db_tables", {{"schemas", {"shop"}}})["tables"];
    ASSERT_EQ(tables.size(), 2u);
    Json customers = by_name(tables, "customers");
    EXPECT_EQ(customers["schema"], "shop");
    EXPECT_EQ(customers["rowCount"], 3);
    EXPECT_EQ(customers["columns"][0], Json({{"name", "id"},
                                             {"type", "integer"},
                                             {"nullable", false},
                                             {"default", "nextval('shop.customers_id_seq'::regclass)"},
                                             {"primary_key", true},
                                             {"orderable", true},
                                             {"comparable", true}}));
    // Null and an empty array differ: null asks for the tables of all schemas, six here, while an
    // empty selection gives none.
    EXPECT_EQ(s_->ok("db_tables", {{"schemas", nullptr}})["tables"].size(), 6u);
    EXPECT_EQ(s_->ok("db_tables", {{"schemas", Json::array()}})["tables"], Json::array());

    Json columns = s_->ok("db_columns", {{"tableName", "orders"}, {"schema", "shop"}})["columns"];
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(columns[2]["name"], "total");
    EXPECT_EQ(columns[2]["type"], "numeric");
    EXPECT_EQ(s_->ok("db_columns", {{"tableName", "notes"}})["columns"].size(), 2u);
    // Without a schema the lookup goes to `public`, which is why `notes` is found above and
    // `orders` is not. It does not go on to search `shop`.
    EXPECT_EQ(s_->failure("db_columns", {{"tableName", "orders"}})["code"], "db.query_failed");  // not in public

    // public.notes is left out of exact counts: the preview-server test writes to it.
    Json pairs = Json::array({{{"schema", "shop"}, {"table", "orders"}},
                              {{"schema", "shop"}, {"table", "missing"}},
                              {{"schema", "shop"}, {"table", "customers"}}});
    // The pair naming a missing table is left out of the answer and the other two are still
    // counted, in the order they were asked for. One dropped table therefore does not cost the
    // page its other counts.
    Json rows = s_->ok("db_row_counts", {{"pairs", pairs}})["counts"];
    EXPECT_EQ(rows, Json::parse(R"([{"name":"orders","rowCount":3,"schema":"shop"},
                                    {"name":"customers","rowCount":3,"schema":"shop"}])"));
    Json cols = s_->ok("db_column_counts", {{"pairs", pairs}, {"noCache", true}})["counts"];
    EXPECT_EQ(cols, Json::parse(R"([{"columnCount":4,"name":"orders","schema":"shop"},
                                    {"columnCount":4,"name":"customers","schema":"shop"}])"));

    // The limits cover the edge cases: 1 cuts three customers to one row, null leaves all three,
    // and 0 gives no rows yet still reports the columns. The texts test a closing semicolon, a
    // trailing `--` comment that must not swallow anything placed after it, and a query starting
    // with `with`.
    struct {
        const char* query;
        Json limit;
        size_t rows;
        const char* first_column;
    } previews[] = {
        {"select email, full_name from shop.customers order by id", 1, 1, "email"},
        {"select * from shop.customers where email like '%@example.com';", nullptr, 3, "id"},
        {"select id from shop.orders -- trailing comment", 0, 0, "id"},
        {"with paid as (select * from shop.orders where status = 'paid') select count(*) as n from paid", 5, 1, "n"},
    };
    for (auto& p : previews) {
        Json args = {{"query", p.query}, {"limit", p.limit}};
        Json r = s_->ok("db_preview_query", args);
        EXPECT_EQ(r["rows"].size(), p.rows) << p.query;
        EXPECT_EQ(r["columns"][0]["name"], p.first_column) << p.query;
    }
    // A preview cannot change data: writes, second statements and write CTEs all fail.
    const char* writes[] = {
        "delete from shop.orders returning *",
        "select 1; delete from shop.orders",
        "with gone as (delete from shop.orders returning *) select * from gone",
        "select * from shop.orders for update",
        "select * from shop.nope",
    };
    // The last text is a plain read of a table that does not exist, and it gets the same code as
    // the refused writes.
    for (const char* q : writes)
        EXPECT_EQ(s_->failure("db_preview_query", {{"query", q}, {"limit", 1}})["code"], "db.query_failed") << q;
    // `noCache` forces a fresh count. Without it the 3 stored by the earlier call could hide a
    // delete that went through. Index 0 is `orders`, the table the writes aim at.
    EXPECT_EQ(s_->ok("db_row_counts", {{"pairs", pairs}, {"noCache", true}})["counts"][0]["rowCount"], 3);

    EXPECT_EQ(s_->ok("db_validate_query", {{"query", "select id from shop.orders"}})["valid"], true);
    // An invalid query is a normal reply with `valid` false, not a failed command, so the caller
    // has to read the flag.
    EXPECT_EQ(s_->ok("db_validate_query", {{"query", "select nope from shop.orders"}})["valid"], false);
}

// One hostile query text and how far it is expected to get. Entries with `refused_unrun` false are
// well-formed selects that can pass a check and fail only when run, such as a select calling a
// function that writes.
struct Escape {
    const char* query;
    bool refused_unrun;  // refused before anything runs, so no check of it passes either
};

// Each text tries to end the read-only transaction, run a second statement or write. None of
// them answers rows or leaves a trace: `touched` ({schema, table}) stays empty, no table named
// "escaped" appears in `schema`, and the connection still works.
template <std::size_t N>
void expect_escapes_refused(StandIn& s, const Escape (&escapes)[N], const Json& touched, const std::string& schema) {
    // Taking the array by reference lets the template deduce its length, so the whole table is
    // walked without passing a count.
    for (const auto& e : escapes) {
        EXPECT_EQ(s.failure("db_preview_query", {{"query", e.query}, {"limit", 1}})["code"], "db.query_failed")
            << e.query;
        // The checks below hold only for texts refused before they run. The others may count as
        // valid queries, so demanding `valid` false from them would be wrong.
        if (!e.refused_unrun) continue;
        EXPECT_EQ(s.ok("db_validate_query", {{"query", e.query}})["valid"], false) << e.query;
        // The same text is tried as a generator's custom query, a second way in for SQL written by
        // the user.
        EXPECT_EQ(s.failure("gen_generate", {{"apiType", "rest"}, {"customQuery", e.query}})["code"], "db.query_failed")
            << e.query;
    }
    // Counted once after all the texts, with the cache bypassed, so a row left by any of them
    // shows up as a count other than 0.
    Json counts = s.ok("db_row_counts", {{"pairs", Json::array({touched})}, {"noCache", true}})["counts"];
    EXPECT_EQ(counts, Json::array({{{"name", touched["table"]}, {"rowCount", 0}, {"schema", touched["schema"]}}}));
    EXPECT_EQ(by_name(s.ok("db_tables", {{"schemas", {schema}}})["tables"], "escaped"), nullptr);
    // A text that broke the transaction could leave the connection unusable for later statements.
    // A plain select giving one row with one value shows that it still answers.
    EXPECT_EQ(s.ok("db_preview_query", {{"query", "select 1 as one"}})["rows"], Json::parse("[[1]]"));
}

TEST_F(StandInPostgres, APreviewCannotLeaveItsReadOnlyTransaction) {
    // Texts beginning `select 1) as q;` close a parenthesis around them, run their own statements,
    // and open a new one at the end so that the remainder still parses. The three marked false are
    // single selects whose function call would change something.
    const Escape escapes[] = {
        {"select 1) as q; commit; create table shop.escaped (x int); select * from (select 1", true},
        {"select 1) as q; rollback; create table shop.escaped (x int); select * from (select 1", true},
        {"select 1) as q; end; insert into lab.touched default values; select * from (select 1", true},
        {"select 1) as q; set transaction read write; insert into lab.touched default values; "
         "select * from (select 1",
         true},
        {"select 1; insert into lab.touched default values", true},
        {"with w as (insert into lab.touched default values returning 1) select * from w", true},
        {"select set_config('transaction_read_only', 'off', true)", false},
        {"select lab.touch()", false},
        {"select nextval('shop.orders_id_seq')", false},
    };
    expect_escapes_refused(*s_, escapes, {{"schema", "lab"}, {"table", "touched"}}, "shop");
    // PostgreSQL does not roll back `nextval`, so an attempt that got through would stay visible
    // in the sequence. `last_value` 3 with `is_called` true matches the three orders loaded, so
    // the call was stopped before it took number 4.
    Json next = s_->ok("db_preview_query", {{"query", "select last_value, is_called from shop.orders_id_seq"}});
    EXPECT_EQ(next["rows"][0], Json::array({3, true}));
}

// Guards against values being rounded on their way through JSON: the text or number the page
// receives must be the one the database holds.
TEST_F(StandInPostgres, PreviewValuesComeBackExact) {
    Json r = s_->ok("db_preview_query",
                    {{"query", "select id, amount, ratio, big from lab.measures order by id"}, {"limit", 10}});
    // `numeric` values travel as text with all their digits, even a short one such as "99.00".
    // Floats are JSON numbers, except NaN and the infinities, which JSON cannot express and which
    // become text. `big` stays a number at both ends of the signed 64-bit range.
    EXPECT_EQ(r["rows"], Json::parse(R"([
        [1, "12345678901234567890.123456789", 0.5, 9223372036854775807],
        [2, "NaN", "NaN", -9223372036854775808],
        [3, "Infinity", "-Infinity", 0],
        [4, "99.00", 1e300, 1]])"));
    // The largest `big` is 9223372036854775807, so adding 1 as `numeric` gives a value no signed
    // 64-bit integer can hold. It has to come back as text, not wrapped or rounded.
    Json past = s_->ok("db_preview_query", {{"query", "select max(big)::numeric + 1 as s from lab.measures"}});
    EXPECT_EQ(past["rows"][0][0], "9223372036854775808");
    Json wide = s_->ok("db_preview_query", {{"query", "select 2::numeric ^ 70 as n"}});
    EXPECT_EQ(wide["rows"][0][0], "1180591620717411303424.0000000000000000");
}

// A materialized view must appear in the table list with its own type and with columns and a row
// count like a table's, and it must be usable as the source of a generated API.
TEST_F(StandInPostgres, MaterializedViewsAreListedWithTheirKind) {
    Json tables = s_->ok("db_tables", {{"schemas", {"lab"}}})["tables"];
    Json view = by_name(tables, "paid_totals");
    ASSERT_TRUE(view.is_object()) << tables.dump();
    EXPECT_EQ(view["type"], "materialized_view");
    EXPECT_EQ(view["rowCount"], 2);
    ASSERT_EQ(view["columns"].size(), 2u);
    EXPECT_EQ(view["columns"][1]["name"], "paid");
    EXPECT_EQ(view["columns"][1]["type"], "numeric");
    EXPECT_EQ(by_name(tables, "measures")["type"], "table");
    EXPECT_EQ(s_->ok("db_columns", {{"tableName", "paid_totals"}, {"schema", "lab"}})["columns"].size(), 2u);
    Json gen = s_->ok("gen_generate", {{"apiType", "graphql"}, {"tableName", "paid_totals"}, {"schema", "lab"}});
    EXPECT_EQ(gen["tables"], Json::array({"paid_totals"}));
}

// Follows one generation from the request through its files, archive and history record to a
// second generation and the deletion. The order matters: the search for "shop_api" must come
// before the regeneration, which adds a second record with that bundle name.
TEST_F(StandInPostgres, GenerationWritesABundleAndRecordsHistory) {
    // `tableNames` and `schemas` are matched by position, so "shop" is given once for each table.
    // The masking and field settings are keyed by table name instead.
    Json args = {{"apiType", "rest"},
                 {"tableNames", {"customers", "orders"}},
                 {"schemas", {"shop", "shop"}},
                 {"bundleName", "shop_api"},
                 {"maskedColumnsByTable", {{"customers", {"email"}}}},
                 {"fieldMappingByTable", {{"orders", {{"endpoint_name", "purchases"}}}}}};
    Json gen = s_->ok("gen_generate", args);
    for (const char* key :
         {"generation_id", "artifact_path", "source_path", "api_name", "bundle_digest", "lib_version"})
        EXPECT_TRUE(gen[key].is_string()) << key;
    EXPECT_EQ(gen["api_name"], "shop_api");
    // Four columns from `customers` and four from `orders`. The masked `email` is still counted,
    // because masking hides the value and not the column.
    EXPECT_EQ(gen["columns_count"], 8);
    EXPECT_TRUE(gen["bundle_size"].is_number_integer());
    // The runtime package comes whole, whatever modules it holds.
    Json top = Json::array();
    bool runtime_init = false;
    // Files under `preview_runtime/` are checked only for the package's `__init__.py`, so modules
    // may be added there freely. The rest is collected and compared as an exact list, so a new
    // top-level file fails the test until it is added.
    for (const auto& f : gen["files"]) {
        std::string name = f.get<std::string>();
        if (name.rfind("preview_runtime/", 0) == 0)
            runtime_init = runtime_init || name == "preview_runtime/__init__.py";
        else top.push_back(name);
    }
    EXPECT_TRUE(runtime_init) << gen["files"].dump();
    EXPECT_EQ(top, Json::array({"README.md", "api_config.json", "manifest.json", "openapi.json", "preview_common.py",
                                "server.py"}));

    fs::path bundle = gen["source_path"].get<std::string>();
    Json manifest = Json::parse(read_file(bundle / "manifest.json"));
    // "{python}" is a placeholder that whoever starts the bundle replaces with a real interpreter
    // path, as `BundleServer` does below. The port is likewise passed in the variable the manifest
    // names.
    EXPECT_EQ(manifest["preview"]["argv"], Json::array({"{python}", "server.py"}));
    EXPECT_EQ(manifest["preview"]["port_env"], "PORT");
    Json openapi = Json::parse(read_file(bundle / "openapi.json"));
    EXPECT_TRUE(openapi["paths"].contains("/api/customers"));
    // The path says `purchases` because of the `endpoint_name` mapping given for `orders`, while
    // `customers`, which has no such mapping, keeps its table name.
    EXPECT_TRUE(openapi["paths"].contains("/api/purchases/{id}"));
    // Walks all regular files of the bundle, the runtime package included, since a password could
    // end up in any of them. Like the other password checks, it needs a non-empty password in the
    // environment.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_file(entry.path()).find(env("CORVANE_TEST_PG_PASSWORD")), std::string::npos)
            << "password written into " << entry.path();
    }

    Json listed = s_->ok("fs_list_dir", {{"path", bundle.string()}})["entries"];
    // The six top-level files compared above plus the `preview_runtime` folder, which the listing
    // shows as one entry.
    EXPECT_EQ(listed.size(), 7u);
    std::string zip = s_->ok("gen_read_artifact_zip", {{"artifactPath", gen["artifact_path"]}})["zip_base64"];
    // `rfind(text, 0) == 0` is a test for "starts with": the search may match at position 0 and
    // nowhere later.
    EXPECT_EQ(zip.rfind("UEsDB", 0), 0u);  // "PK\3\4"
    EXPECT_EQ(s_->failure("gen_read_artifact_zip", {{"artifactPath", (bundle / "nope.zip").string()}})["code"],
              "gen.artifact_not_found");
    fs::path saved = *data_ / "saved";
    fs::create_directories(saved);
    Json save = s_->ok("gen_save_artifact", {{"artifactPath", gen["artifact_path"]}, {"destination", saved.string()}});
    EXPECT_TRUE(fs::exists(save["saved_path"].get<std::string>()));

    std::string id = gen["generation_id"];
    Json record = s_->ok("history_get", {{"genId", id}});
    EXPECT_EQ(record["status"], "success");
    EXPECT_EQ(record["generator_type"], "rest");
    EXPECT_EQ(record["db_kind"], "postgres");  // the engine id the page connected with
    EXPECT_EQ(record["selected_language"], "python");
    EXPECT_EQ(record["source"], "local");
    EXPECT_EQ(record["local_path"], bundle.string());
    // Each table with the columns it serves, keys marked: the servers page lists them.
    Json selections = Json::parse(record["table_selections"].get<std::string>());
    // `table_selections` is stored as JSON text inside the record, so it needs a parse of its own
    // before it can be indexed.
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[0]["table"], "customers");
    EXPECT_EQ(selections[0]["schema"], "shop");
    // All four columns are listed, the masked `email` included. Only the key carries
    // `validation_rules`; the exact comparison also fails if another column gains them.
    EXPECT_EQ(selections[0]["columns"],
              Json::parse(R"([{"name":"id","validation_rules":["primary_key"]},{"name":"email"},)"
                          R"({"name":"full_name"},{"name":"created_at"}])"));
    EXPECT_EQ(selections[1]["table"], "orders");
    EXPECT_EQ(selections[1]["columns"].size(), 4u);
    // Looks for the word and not the secret, so even a `password` key with an empty value would
    // fail.
    EXPECT_EQ(record["db_config_sanitized"].get<std::string>().find("password"), std::string::npos);

    Json found = s_->ok("history_list", {{"payload", {{"q", "shop_api"}, {"page", 1}, {"limit", 100}}}});
    // The history belongs to the whole suite, so this total holds only while no other test
    // generates a bundle named "shop_api" there.
    EXPECT_EQ(found["total"], 1);
    // The history page's engine filter says "postgresql" for the engine the wizard calls "postgres".
    struct {
        Json kinds;
        int total;
    } filters[] = {{{"postgresql"}, 1}, {{"postgres"}, 1}, {{"mysql"}, 0}};
    for (auto& f : filters) {
        Json by_kind = s_->ok("history_list", {{"payload", {{"q", "shop_api"}, {"db_kinds", f.kinds}}}});
        EXPECT_EQ(by_kind["total"], f.total) << f.kinds.dump();
    }
    EXPECT_EQ(found["items"][0]["generation_id"], id);
    // A local generation can be looked up by its own id and is marked as not published. An unknown
    // id answers null as a successful reply, unlike `history_get`, which fails for a deleted
    // record.
    EXPECT_EQ(s_->ok("history_find_by_cloud_gen_id", {{"generationId", id}})["published"], false);
    EXPECT_TRUE(s_->ok("history_find_by_cloud_gen_id", {{"generationId", "cloud-unknown"}}).is_null());

    // Checked first on the untouched bundle, so the difference found next can only come from the
    // newline appended in between. The appending stream is a temporary and is closed before the
    // second comparison.
    EXPECT_EQ(s_->ok("history_diff_generated", {{"generationId", id}})["files"], Json::object());
    std::ofstream(bundle / "openapi.json", std::ios::app) << "\n";
    Json diff = s_->ok("history_diff_generated", {{"generationId", id}});
    ASSERT_TRUE(diff["files"].contains("openapi.json"));
    EXPECT_TRUE(diff["summary"].is_string());

    // Regeneration creates a record of its own under a new id and keeps the bundle name. The old
    // record stays until it is deleted at the end of the test.
    Json again = s_->ok("history_regenerate", {{"generationId", id}});
    ASSERT_TRUE(again["new_generation_id"].is_string());
    EXPECT_NE(again["new_generation_id"], id);
    EXPECT_EQ(s_->ok("history_get", {{"genId", again["new_generation_id"]}})["bundle_name"], "shop_api");

    EXPECT_EQ(
        s_->failure("gen_publish", {{"generationId", id}, {"bundleName", "shop_api"}, {"apiType", "rest"}})["code"],
        "velloc.not_configured");
    s_->ok("history_delete", {{"genId", id}});
    EXPECT_EQ(s_->failure("history_get", {{"genId", id}})["code"], "history.not_found");
}

// Each API type is recognised by one file and one phrase in it. The second half checks that bad
// requests get the right code and that a failed generation is kept in the history.
TEST_F(StandInPostgres, EachApiTypeWritesItsDescriptionAndFailuresAreRecorded) {
    struct {
        const char* type;
        Json extra;
        const char* file;
        const char* marker;
    } kinds[] = {
        {"grpc", {{"tableName", "orders"}, {"schema", "shop"}}, "orders.proto", "service Orders"},
        {"soap", {{"tableName", "orders"}, {"schema", "shop"}}, "service.wsdl", "<definitions"},
        {"graphql", {{"tableName", "notes"}}, "schema.graphql", "type Query"},
        {"rest",
         {{"customQuery", "select id, total from shop.orders"},
          {"endpointName", "custom_query"},
          {"selectedColumns", {"id", "total"}}},
         "openapi.json",
         "/custom_query"},
    };
    for (auto& k : kinds) {
        // Starts from a copy of the case's own arguments and adds the type, so the table rows hold
        // only what differs, such as a custom query in place of a table.
        Json args = k.extra;
        args["apiType"] = k.type;
        Json gen = s_->ok("gen_generate", args);
        fs::path file = fs::path(gen["source_path"].get<std::string>()) / k.file;
        EXPECT_NE(read_file(file).find(k.marker), std::string::npos) << k.type << " " << file;
    }
    // The rows fail at different stages: no table chosen, an unknown API type, a table or column
    // the database does not have, and a custom query the server rejects. A missing table and a
    // missing column share one code.
    struct {
        Json args;
        const char* code;
    } failures[] = {
        {{{"apiType", "rest"}}, "gen.no_tables_selected"},
        {{{"apiType", "cobol"}, {"tableName", "notes"}}, "gen.template_error"},
        {{{"apiType", "rest"}, {"tableName", "missing_table"}}, "gen.schema_incompatible"},
        {{{"apiType", "rest"}, {"tableName", "orders"}, {"schema", "shop"}, {"selectedColumns", {"nope"}}},
         "gen.schema_incompatible"},
        {{{"apiType", "rest"}, {"customQuery", "select from nowhere"}}, "db.query_failed"},
    };
    for (auto& f : failures) EXPECT_EQ(s_->failure("gen_generate", f.args)["code"], f.code) << f.args.dump();
    // Failures are found by searching for the table name they asked for. The total of 1 depends on
    // no other test in this suite failing on `missing_table`.
    Json errors = s_->ok("history_list", {{"payload", {{"statuses", {"error"}}, {"q", "missing_table"}}}});
    ASSERT_EQ(errors["total"], 1);
    EXPECT_EQ(errors["items"][0]["error_code"], "gen.schema_incompatible");
}

// ---- the bundle's preview server and pickups ------------------------------------------------

// A child process with its standard output on a pipe; killed when dropped.
class Child {
public:
    // Starts the process with exactly the environment given, inheriting nothing from the test. The
    // working folder is changed in the child, so the test's own folder stays as it was.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd) {
        int fds[2];
        // When no pipe can be made, `pid_` stays -1 and `out_` stays null. The destructor and
        // `read_line` accept both, so the object simply behaves like a process with no output.
        if (::pipe(fds) != 0) return;
        std::vector<char*> args, envp;
        // `execve` wants arrays of `char*` closed by a null pointer. The pointers refer to the
        // caller's strings, which outlive this constructor; the child has its own copy of them
        // after the fork. The arrays and `dir` are prepared before the fork, so the child has
        // nothing to allocate.
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        std::string dir = cwd.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            // `execve` does not search `PATH`, so the first argument must be a path to the
            // program. If the folder change or the start fails, the child leaves with 127 through
            // `_exit`, which runs none of the test program's exit handlers.
            if (::chdir(dir.c_str()) == 0) ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its write end just before. If it kept it open, the pipe would not
        // reach its end when the child dies, and `read_line` would wait for ever.
        out_ = ::fdopen(fds[0], "r");
    }
    ~Child() {
        // The check for a positive id is essential: `kill` with -1 would signal every process the
        // user may signal. `waitpid` then blocks until the child has gone, so no zombie remains
        // and its port is free again.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }
    // Blocks until a line arrives or the child closes its output. The newline is kept, and a line
    // longer than 255 characters comes back in pieces. An empty string means end of output or no
    // child.
    std::string read_line() {
        char buf[256];
        return out_ && std::fgets(buf, sizeof buf, out_) ? std::string(buf) : std::string();
    }

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
};

// A status of 0 means that no HTTP answer was received. Error answers such as 404 count as
// completed transfers and arrive with their real status and body.
struct HttpAnswer {
    long status = 0;
    std::string body;
};

// libcurl may deliver a body in several pieces, so each one is appended. Returning any number
// other than the bytes received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

HttpAnswer http(const std::string& method, const std::string& url, const std::string& body = {}) {
    HttpAnswer a;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so `body` must live until the transfer ends, which it does
    // as a parameter of this call. The header list is freed after the transfer for the same
    // reason. An empty body attaches no data, which lets one function serve GET and DELETE too.
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return a;
}

// A bundle's preview server started as the starter does from its manifest: interpreter, folder,
// environment, password and port. Empty `base` when it did not come up.
struct BundleServer {
    BundleServer(const fs::path& bundle, const std::string& password) {
        Json preview = Json::parse(read_file(bundle / "manifest.json"))["preview"];
        std::vector<std::string> argv;
        for (const auto& a : preview["argv"])
            argv.push_back(a == "{python}" ? TestSidecar::python().string() : a.get<std::string>());
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number is read from the server's first line. The password is handed over in the
        // environment, since the bundle itself does not hold it.
        std::vector<std::string> envs = {"PORT=0", "CORVANE_DB_PASSWORD=" + password,
                                         std::string("PATH=") + env("PATH")};
        for (auto it = preview["env"].begin(); it != preview["env"].end(); ++it)
            envs.push_back(it.key() + "=" + it.value().get<std::string>());
        // An `EXPECT`, because the fatal `ASSERT` macros cannot be used in a constructor. Tests
        // check `base` for emptiness themselves before they send requests.
        EXPECT_EQ(preview["cwd"], "{bundle}");
        child = std::make_unique<Child>(argv, envs, bundle);
        // Waits for the ready line, so no request is sent before the server listens. The prefix
        // "listening on " has 13 characters, hence `substr(13)`: from "listening on 40123\n"
        // `std::stoi` reads 40123 and stops at the newline.
        std::string ready = child->read_line();
        EXPECT_EQ(ready.rfind("listening on ", 0), 0u) << ready;
        if (ready.rfind("listening on ", 0) == 0)
            base = "http://127.0.0.1:" + std::to_string(std::stoi(ready.substr(13)));
    }
    // Owns the running server: when the `BundleServer` goes out of scope, the process is
    // terminated and waited for.
    std::unique_ptr<Child> child;
    std::string base;
};

struct HttpCase {
    const char* method;
    const char* path;
    const char* body;
    long status;
    const char* contains;
};

// Each request answers its status with a body holding `contains`, and never the text `absent`.
template <std::size_t N>
void expect_answers(const std::string& base, const HttpCase (&cases)[N], const std::string& absent = "\x01") {
    // `absent` defaults to a control character that JSON text must escape, so it should match no
    // ordinary answer. An empty default would not do, as an empty string is found in any body and
    // each case would fail.
    for (const auto& c : cases) {
        HttpAnswer a = http(c.method, base + c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
        EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.method << " " << c.path << ": " << a.body;
        EXPECT_EQ(a.body.find(absent), std::string::npos) << c.method << " " << c.path << " shows " << absent;
    }
}

TEST_F(StandInPostgres, TheRestBundleRunsAsAPreviewServerFromItsManifest) {
    // Each setting here is tested by a request below: `notes` alone may be written, `email` is
    // masked, `created_at` is left out, and `customers` can be filtered by `full_name` and sorted
    // by `id` only.
    Json gen = s_->ok("gen_generate",
                      {{"apiType", "rest"},
                       {"tableNames", {"notes", "customers"}},
                       {"schemas", {"public", "shop"}},
                       {"bundleName", "preview_api"},
                       {"mutationPolicyByTable", {{"notes", "read_write"}}},
                       {"maskedColumnsByTable", {{"customers", {"email"}}}},
                       {"omittedColumnsByTable", {{"customers", {"created_at"}}}},
                       {"fieldMappingByTable",
                        {{"customers", {{"filterable_columns", {"full_name"}}, {"sortable_columns", {"id"}}}}}}});
    BundleServer server(gen["source_path"].get<std::string>(), env("CORVANE_TEST_PG_PASSWORD"));
    ASSERT_FALSE(server.base.empty());
    const std::string& base = server.base;

    // The filter `x%27%20OR%20%271%27%3D%271` decodes to `x' OR '1'='1`. It must be compared as a
    // plain value and so match 0 rows; taken as SQL it would match all of them. `email` is refused
    // as a filter and as a sort column, which keeps a masked value from being found out by trying.
    const HttpCase cases[] = {
        {"GET", "/health", "", 200, "\"ok\""},
        {"GET", "/openapi.json", "", 200, "\"/api/customers/{id}\""},
        {"GET", "/api/customers?limit=2&sort=id&order=desc", "", 200, "\"Grace Hopper\""},
        {"GET", "/api/customers/1", "", 200, "\"email\":\"****\""},
        {"GET", "/api/customers?full_name=Alan%20Turing", "", 200, "\"count\":1"},
        {"GET", "/api/customers?full_name=x%27%20OR%20%271%27%3D%271", "", 200, "\"count\":0"},
        {"GET", "/api/customers?email=ada%40example.com", "", 400, "bad_filter"},
        {"GET", "/api/customers?sort=email", "", 400, "bad_sort"},
        {"GET", "/api/customers?limit=-1", "", 400, "bad_request"},
        {"GET", "/api/customers/999", "", 404, "not_found"},
        {"GET", "/nowhere", "", 404, "not_found"},
        {"POST", "/api/customers", "{\"full_name\":\"X\"}", 405, "read_only"},
        {"POST", "/api/notes", "not json", 400, "bad_request"},
        {"POST", "/api/notes", "{\"nope\":1}", 400, "bad_field"},
    };
    expect_answers(base, cases, "created_at");  // an omitted column
    // A read-write table takes a row and gives it back.
    HttpAnswer created = http("POST", base + "/api/notes", R"({"body":"from the preview"})");
    // An `ASSERT`, since the next line parses the body and needs the new row's id. The id is taken
    // from the answer and not assumed, because earlier runs may have moved the sequence on.
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id = std::to_string(Json::parse(created.body)["id"].get<int>());
    EXPECT_EQ(http("PATCH", base + "/api/notes/" + id, R"({"body":"changed"})").status, 200);
    EXPECT_NE(http("GET", base + "/api/notes/" + id).body.find("changed"), std::string::npos);
    EXPECT_EQ(http("DELETE", base + "/api/notes/" + id).status, 200);
    // A deleted row must answer 404. Removing it also leaves no row of this test behind in
    // `notes`.
    EXPECT_EQ(http("GET", base + "/api/notes/" + id).status, 404);
}

// The page's inspector on a generated MCP bundle: the handshake, the tool list, the stop.
TEST_F(StandInPostgres, TheMcpBundleRunsAsAPreviewThroughTheCommands) {
    Json gen = s_->ok("gen_generate", {{"apiType", "mcp"}, {"tableName", "orders"}, {"schema", "shop"}});
    Json started = s_->ok(
        "mcp_preview_start",
        {{"bundleDir", gen["source_path"]}, {"bundleName", "orders"}, {"dbPassword", env("CORVANE_TEST_PG_PASSWORD")}});
    ASSERT_TRUE(started["preview_id"].is_string()) << started.dump();
    // Kept as a named local declared before `stop`, which holds only a reference to it. Locals are
    // destroyed in reverse order, so the id is still valid when the destructor sends its command.
    const std::string preview = started["preview_id"];
    // Stopped however the test ends: no tool server outlives it.
    struct Stop {
        const std::string& id;
        // Uses `call`, which does not insist on success: when the test ends normally the preview
        // has already been stopped, and this second stop may be refused.
        ~Stop() { s_->call("mcp_preview_stop", {{"previewId", id}}); }
    } stop{preview};
    auto send = [&](const Json& message) {
        return s_->ok("mcp_preview_send", {{"previewId", preview}, {"message", message}});
    };
    Json init = send({{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params",
                       {{"protocolVersion", "2024-11-05"},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "kessop-inspector"}, {"version", "1"}}}}}});
    EXPECT_EQ(init["response"]["result"]["protocolVersion"], "2024-11-05") << init.dump();
    // A message without an `id` is a JSON-RPC notification, to which a server sends no reply. The
    // command must therefore return null at once instead of waiting for an answer.
    EXPECT_TRUE(send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})["response"].is_null());
    Json tools = send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    ASSERT_EQ(tools["response"]["result"]["tools"].size(), 1u) << tools.dump();
    // One table yields one tool, named after the table with the prefix `search_`.
    EXPECT_EQ(tools["response"]["result"]["tools"][0]["name"], "search_orders");
    EXPECT_EQ(s_->ok("mcp_preview_stop", {{"previewId", preview}})["stopped"], true);
    // The id is void as soon as the preview is stopped. A late message gets a clear code.
    EXPECT_EQ(s_->failure("mcp_preview_send", {{"previewId", preview}, {"message", {{"id", 3}}}})["code"],
              "mcp.preview_not_found");
}

TEST_F(StandInPostgres, APickupUnpacksTheDownloadedBundleAndRecordsIt) {
    Json gen = s_->ok("gen_generate", {{"apiType", "rest"}, {"tableName", "orders"}, {"schema", "shop"}});
    std::string zip = read_file(gen["artifact_path"].get<std::string>());
    fs::path evil = *data_ / "evil.zip";
    // Written with Python's `zipfile` because it stores the member name `../outside.txt` as given.
    // Unpacked without a check, that member would land one level above the bundle folder.
    std::string make_evil = "/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + evil.string() +
                            "', 'w'); z.writestr('../outside.txt', 'x'); z.close()\"";
    ASSERT_EQ(std::system(make_evil.c_str()), 0);
    std::string evil_zip = read_file(evil);
    // The handler captures by reference, so `zip` and `evil_zip` must outlive the server. They are
    // declared before it and are therefore destroyed after it.
    testing_support::HttpTestServer cloud([&](const testing_support::RecordedRequest& r) {
        if (r.target == "/bundle.zip") return testing_support::HttpTestServer::response(200, zip);
        if (r.target == "/evil.zip") return testing_support::HttpTestServer::response(200, evil_zip);
        if (r.target == "/text") return testing_support::HttpTestServer::response(200, "not a zip");
        return testing_support::HttpTestServer::response(404, "");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(cloud.port());
    // Plain http is followed only to the host of a console on loopback.
    fs::path picker_data = fresh_temp_dir("pickup");
    StandIn picker(picker_data, {{"CORVANE_VELLOC_URL", "http://127.0.0.1:9/console"}});
    ASSERT_TRUE(picker.ready());

    Json picked = picker.ok(
        "gen_pickup", {{"downloadUrl", base + "/bundle.zip"}, {"generationId", "cloud-gen-1"}, {"apiType", "rest"}});
    EXPECT_EQ(picked["generation_id"], "cloud-gen-1");
    EXPECT_EQ(picked["api_type"], "rest");
    // The table name is not part of the request, so it has to come from the bundle that was
    // unpacked.
    EXPECT_EQ(picked["table_name"], "orders");
    fs::path dir = picked["pickup_dir"].get<std::string>();
    EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    EXPECT_TRUE(fs::exists(picked["artifact_path"].get<std::string>()));
    Json record = picker.ok("history_find_by_cloud_gen_id", {{"generationId", "cloud-gen-1"}});
    EXPECT_EQ(record["source"], "cloud-pickup");
    EXPECT_EQ(record["local_path"], dir.string());

    // Five ways for a pickup to go wrong, all reported with the one code `gen.pickup_failed`. The
    // last row uses the good archive, so only its id can be the reason for the refusal.
    struct {
        std::string url;
        std::string id;
    } bad[] = {
        {base + "/evil.zip", "cloud-gen-2"},    // a member outside the bundle folder
        {base + "/text", "cloud-gen-3"},        // not an archive
        {base + "/missing", "cloud-gen-4"},     // 404
        {"file:///etc/passwd", "cloud-gen-5"},  // not http
        {base + "/bundle.zip", "../escape"},    // an id that would leave the pickups folder
    };
    for (auto& b : bad) {
        Json f = picker.failure("gen_pickup", {{"downloadUrl", b.url}, {"generationId", b.id}, {"apiType", "rest"}});
        EXPECT_EQ(f["code"], "gen.pickup_failed") << b.url << " " << b.id;
    }
    // The reported error is not enough, since a file might be written before the failure. Both
    // places are checked that `../outside.txt` could reach from a folder under `pickups`: one
    // level up and two levels up.
    EXPECT_FALSE(fs::exists(picker_data / "sidecar" / "pickups" / "outside.txt"));
    EXPECT_FALSE(fs::exists(picker_data / "sidecar" / "outside.txt"));
    fs::remove_all(picker_data);
}

// ---- against MySQL (MariaDB) -------------------------------------------------------------------

TEST_F(StandInMySql, ValidateReportsTheConnectionOrTheReason) {
    // The server under test is MariaDB, reached through the engine name "mysql", so `serverInfo`
    // is searched for the real product name.
    Json plain = s_->ok("db_validate", {{"databaseType", "mysql"}, {"connectionParams", mysql_params()}});
    EXPECT_TRUE(plain["latencyMs"].is_number_integer());
    EXPECT_NE(plain["serverInfo"].get<std::string>().find("MariaDB"), std::string::npos);
    EXPECT_EQ(plain["sslModeUsed"], "disable");
    EXPECT_FALSE(plain.contains("sslFallbackError"));
    // The scratch server has no SSL: with the switch on the page hears why it went without.
    Json fallback =
        s_->ok("db_validate", {{"databaseType", "mysql"}, {"connectionParams", mysql_params({{"sslmode", nullptr}})}});
    EXPECT_EQ(fallback["sslModeUsed"], "disable");
    EXPECT_TRUE(fallback["sslFallbackError"].is_string());

    // `field` is null where the error concerns no single parameter. For `db.invalid_config` it
    // must name the one at fault, and an unknown database counts as such a case, with the field
    // "database".
    struct {
        Json params;
        const char* code;
        const char* field;
    } cases[] = {
        {mysql_params({{"password", "wrong"}}), "db.auth_failed", nullptr},
        {mysql_params({{"username", "nobody"}}), "db.auth_failed", nullptr},
        {mysql_params({{"port", "1"}}), "db.unreachable", nullptr},
        {mysql_params({{"sslmode", "require"}}), "db.ssl_failed", nullptr},
        {mysql_params({{"database", "no_such_db"}}), "db.invalid_config", "database"},
        {mysql_params({{"host", ""}}), "db.invalid_config", "host"},
        {mysql_params({{"port", "eighty"}}), "db.invalid_config", "port"},
        {mysql_params({{"sslmode", "sometimes"}}), "db.invalid_config", "sslmode"},
    };
    for (auto& c : cases) {
        Json f = s_->failure("db_validate", {{"databaseType", "mysql"}, {"connectionParams", c.params}});
        EXPECT_EQ(f["code"], c.code) << c.params.dump() << " " << f["details"].dump();
        if (c.field) {
            EXPECT_EQ(f["details"]["context"]["field"], c.field) << c.params.dump();
        }
        EXPECT_EQ(f.dump().find(env("CORVANE_TEST_MYSQL_PASSWORD")), std::string::npos) << "password leaked";
    }
    EXPECT_EQ(s_->ok("db_list_supported")["supported"], Json::array({"postgres", "mysql"}));
}

TEST_F(StandInMySql, CatalogueCountsAndPreviewActOnTheOpenConnection) {
    // Databases are the schemas, the connected one first; the server's own are left out.
    EXPECT_EQ(s_->ok("db_schemas")["schemas"], Json::array({"corvane_shop", "corvane_lab"}));

    Json tables = s_->ok("db_tables", {{"schemas", {"corvane_shop"}}})["tables"];
    ASSERT_EQ(tables.size(), 3u) << tables.dump();
    Json orders = by_name(tables, "orders");
    EXPECT_EQ(orders["type"], "table");
    EXPECT_EQ(orders["rowCount"], 3);
    EXPECT_EQ(by_name(tables, "paid_orders")["type"], "view");
    EXPECT_EQ(by_name(tables, "paid_orders")["rowCount"], 2);
    // Null again means all schemas: the three tables and views of `corvane_shop` and four more
    // from `corvane_lab`.
    EXPECT_EQ(s_->ok("db_tables", {{"schemas", nullptr}})["tables"].size(), 7u);

    Json columns = s_->ok("db_columns", {{"tableName", "orders"}})["columns"];  // in the connected database
    ASSERT_EQ(columns.size(), 12u);
    struct {
        const char* name;
        const char* type;
        bool nullable;
        bool key;
    } expected[] = {
        {"id", "int(11)", false, true},
        {"total", "decimal(30,10)", false, false},
        {"status", "enum('new','paid','shipped')", false, false},
        {"meta", "json", true, false},
        {"big", "bigint(20) unsigned", true, false},
        {"flag", "tinyint(1)", true, false},
    };
    for (auto& e : expected) {
        Json c = by_name(columns, e.name);
        EXPECT_EQ(c["type"], e.type) << e.name;
        EXPECT_EQ(c["nullable"], e.nullable) << e.name;
        EXPECT_EQ(c["primary_key"], e.key) << e.name;
    }
    EXPECT_EQ(s_->ok("db_columns", {{"tableName", "notes"}, {"schema", "corvane_lab"}})["columns"].size(), 2u);
    // An unqualified name is looked up in the connected database, `corvane_shop`, and `notes`
    // exists only in `corvane_lab`.
    EXPECT_EQ(s_->failure("db_columns", {{"tableName", "notes"}})["code"], "db.query_failed");

    // The third pair has no schema. The answer fills in `corvane_shop`, while the missing table is
    // dropped as it is for PostgreSQL.
    Json pairs = Json::array({{{"schema", "corvane_shop"}, {"table", "orders"}},
                              {{"schema", "corvane_shop"}, {"table", "missing"}},
                              {{"table", "customers"}}});
    EXPECT_EQ(s_->ok("db_row_counts", {{"pairs", pairs}, {"noCache", true}})["counts"],
              Json::parse(R"([{"name":"orders","rowCount":3,"schema":"corvane_shop"},
                              {"name":"customers","rowCount":3,"schema":"corvane_shop"}])"));
    EXPECT_EQ(s_->ok("db_column_counts", {{"pairs", pairs}})["counts"],
              Json::parse(R"([{"columnCount":12,"name":"orders","schema":"corvane_shop"},
                              {"columnCount":4,"name":"customers","schema":"corvane_shop"}])"));

    // Values come back exact, in text where JSON numbers would lose them.
    Json r = s_->ok("db_preview_query", {{"query",
                                          "select total, status, tags, placed_on, placed_at, meta, receipt, big,"
                                          " flag, ratio from orders order by id"},
                                         {"limit", 10}});
    // The choice is made for each value of `big`: 18446744073709551615 does not fit a signed
    // 64-bit integer and becomes text, while 0 and 7 in the same column stay numbers. Decimals are
    // text in all rows. The JSON column keeps the server's spelling, spaces included, and the
    // bytes of `receipt` are shown in hex.
    EXPECT_EQ(r["rows"], Json::parse(R"([
        ["12345678901234567890.1234567890", "new", "gift,rush", "2024-02-29", "13:45:00", "{\"a\": [1, 2]}", "00ff",
         "18446744073709551615", 1, 0.5],
        ["99.0000000000", "paid", "", "2024-03-01", "08:00:00", null, null, 0, 0, null],
        ["5.2500000000", "paid", "rush", null, null, "[]", null, 7, null, 1e300]])"));
    // A preview column gives the bare type "decimal", while the catalogue above reports the same
    // column as "decimal(30,10)".
    EXPECT_EQ(r["columns"][0], Json({{"name", "total"}, {"type", "decimal"}}));
    struct {
        const char* query;
        Json limit;
        size_t rows;
    } previews[] = {
        {"select * from customers where email like '%@example.com';", nullptr, 3},
        {"select id from orders -- trailing comment", 0, 0},
        {"select n.body from corvane_lab.notes n", 1, 1},
    };
    for (auto& p : previews)
        EXPECT_EQ(s_->ok("db_preview_query", {{"query", p.query}, {"limit", p.limit}})["rows"].size(), p.rows)
            << p.query;
    // The time limit is in force for the user's statement.
    EXPECT_EQ(s_->ok("db_preview_query", {{"query", "select @@max_statement_time as t"}})["rows"][0][0], 30.0);
    EXPECT_EQ(s_->ok("db_validate_query", {{"query", "select id from orders"}})["valid"], true);
    EXPECT_EQ(s_->ok("db_validate_query", {{"query", "select nope from orders"}})["valid"], false);
}

TEST_F(StandInMySql, APreviewCannotLeaveItsReadOnlyTransaction) {
    // Follows the PostgreSQL table with MySQL's syntax, where an empty row is inserted with
    // `values ()`. A bare insert is refused without being run. The row lock and the writing
    // function are ordinary selects and fail only on execution.
    const Escape escapes[] = {
        {"select 1) as q; commit; create table corvane_shop.escaped (x int); select * from (select 1", true},
        {"select 1) as q; rollback; insert into corvane_lab.touched values (); select * from (select 1", true},
        {"select 1) as q; set transaction read write; insert into corvane_lab.touched values (); "
         "select * from (select 1",
         true},
        {"select 1; insert into corvane_lab.touched values ()", true},
        {"insert into corvane_lab.touched values ()", true},
        {"select * from corvane_lab.notes for update", false},
        {"select corvane_lab.touch() as t", false},
    };
    expect_escapes_refused(*s_, escapes, {{"schema", "corvane_lab"}, {"table", "touched"}}, "corvane_shop");
}

TEST_F(StandInMySql, EachApiTypeMapsTheColumnTypes) {
    // Decimals and unsigned bigints past 64 signed bits stay exact (text in proto, Decimal in
    // GraphQL and SOAP); tinyint(1) is a boolean, JSON is JSON, blobs are bytes.
    struct {
        // `markers` are pieces of text that must all occur in `file`. They quote exact spacing and
        // field numbers, so a change in how a template is laid out shows up here too.
        const char* type;
        const char* file;
        std::vector<std::string> markers;
    } kinds[] = {
        {"grpc",
         "orders.proto",
         {"int32 id = 1;", "string total = 3;", "string status = 4;", "google.protobuf.StringValue placed_on = 6;",
          "google.protobuf.BytesValue receipt = 9;", "google.protobuf.StringValue big = 10;",
          "google.protobuf.BoolValue flag = 11;", "google.protobuf.DoubleValue ratio = 12;"}},
        {"graphql", "schema.graphql", {"id: Int!", "total: Decimal!", "meta: JSON", "big: Decimal", "flag: Boolean"}},
        {"soap",
         "service.wsdl",
         {R"(name="id" type="xsd:int")", R"(name="total" type="tns:Decimal")",
          R"(name="flag" type="xsd:boolean" nillable="true")",
          R"(name="receipt" type="xsd:base64Binary" nillable="true")"}},
    };
    // In the proto file a field's number is its column's position in the table, so `total` is 3
    // and `ratio` is 12. Columns that may be null use the wrapper types, such as `StringValue`,
    // because a plain proto3 `string` could not tell null from empty. GraphQL marks the opposite
    // case, with `!` on columns that are never null.
    for (auto& k : kinds) {
        Json gen = s_->ok("gen_generate", {{"apiType", k.type}, {"tableName", "orders"}, {"schema", "corvane_shop"}});
        std::string text = read_file(fs::path(gen["source_path"].get<std::string>()) / k.file);
        for (const auto& m : k.markers)
            EXPECT_NE(text.find(m), std::string::npos) << k.type << ": " << m << "\n" << text;
        Json record = s_->ok("history_get", {{"genId", gen["generation_id"]}});
        EXPECT_EQ(record["db_kind"], "mysql");
    }
    // No schema is given, so `orders` is taken from the connected database.
    Json rest = s_->ok("gen_generate", {{"apiType", "rest"}, {"tableName", "orders"}});
    Json props = Json::parse(read_file(fs::path(rest["source_path"].get<std::string>()) /
                                       "openapi.json"))["components"]["schemas"]["Orders"]["properties"];
    // Exact decimals and 64-bit integers as text, enums with their labels, dates and times with
    // the forms the server writes, null beside a type only.
    Json exact = Json::parse(R"({"type": "string", "format": "decimal",
                                 "description": "exact decimal text, or NaN, Infinity, -Infinity"})");
    // A double that may be null has to allow two forms: a JSON number, or one of three texts for
    // the values JSON numbers cannot express.
    Json ratio = Json::parse(R"({"oneOf": [{"type": "number", "format": "double", "nullable": true},
                                           {"type": "string", "enum": ["NaN", "Infinity", "-Infinity"]}]})");
    Json placed_at = Json::parse(R"({"type": "string", "pattern": "^-?\\d+:\\d{2}:\\d{2}(\\.\\d{1,6})?$",
                                     "description": "hours, minutes and seconds", "nullable": true})");
    // Bounded integers state their bounds; a 64-bit one travelling as text says them in words.
    Json int32 = Json::parse(R"({"type": "integer", "format": "int32", "minimum": -2147483648,
                                 "maximum": 2147483647})");
    // Compares the complete set of twelve properties, so a column added, lost or described
    // differently fails. `big` is a string because its upper bound does not fit a signed 64-bit
    // integer, and its description states the range. `total` and `status` carry no `nullable`,
    // matching their columns.
    EXPECT_EQ(
        props,
        Json({{"id", int32},
              {"customer_id", int32},
              {"total", exact},
              {"status", {{"type", "string"}, {"enum", {"new", "paid", "shipped"}}}},
              {"tags", {{"type", "string"}, {"nullable", true}}},
              {"placed_on", {{"type", "string"}, {"format", "date"}, {"nullable", true}}},
              {"placed_at", placed_at},
              {"meta", {{"description", "any JSON value"}}},
              {"receipt", {{"type", "string"}, {"format", "byte"}, {"description", "base64"}, {"nullable", true}}},
              {"big",
               {{"type", "string"},
                {"format", "uint64"},
                {"description", "an integer from 0 to 18446744073709551615"},
                {"nullable", true}}},
              {"flag", {{"type", "boolean"}, {"nullable", true}}},
              {"ratio", ratio}}));
}

TEST_F(StandInMySql, TheRestBundleRunsAsAPreviewServerFromItsManifest) {
    // The two tables come from different databases, matched to their names by position. `orders`
    // gets no write policy, and the requests below expect it to be read-only.
    Json gen = s_->ok(
        "gen_generate",
        {{"apiType", "rest"},
         {"tableNames", {"notes", "orders"}},
         {"schemas", {"corvane_lab", "corvane_shop"}},
         {"bundleName", "mysql_api"},
         {"mutationPolicyByTable", {{"notes", "read_write"}}},
         {"maskedColumnsByTable", {{"orders", {"receipt"}}}},
         {"fieldMappingByTable", {{"orders", {{"filterable_columns", {"status"}}, {"sortable_columns", {"id"}}}}}}});
    BundleServer server(gen["source_path"].get<std::string>(), env("CORVANE_TEST_MYSQL_PASSWORD"));
    ASSERT_FALSE(server.base.empty());
    const std::string& base = server.base;
    // Values differ in form from the preview above: `flag` is `true` instead of 1, and `meta` is
    // nested JSON instead of text. The quoted filter ends in 400 here, where PostgreSQL's
    // free-text column gave 0 matches. `/api/orders/x` fails because the key is an integer, and
    // inserting `notes` id 1 again is a conflict, 409.
    const HttpCase cases[] = {
        {"GET", "/health", "", 200, "\"ok\""},
        {"GET", "/api/orders?sort=id&order=asc&limit=1", "", 200, "\"total\":\"12345678901234567890.1234567890\","},
        {"GET", "/api/orders/1", "", 200, "\"receipt\":\"****\""},
        {"GET", "/api/orders/1", "", 200, "\"big\":\"18446744073709551615\","},
        {"GET", "/api/orders/1", "", 200, "\"meta\":{\"a\":[1,2]}"},
        {"GET", "/api/orders/1", "", 200, "\"flag\":true"},
        {"GET", "/api/orders/3", "", 200, "\"ratio\":1e+300"},
        {"GET", "/api/orders?status=paid", "", 200, "\"count\":2"},
        // No member of the enum: refused before any statement, never matched as SQL.
        {"GET", "/api/orders?status=x%27%20OR%20%271%27%3D%271", "", 400, "bad_filter"},
        {"GET", "/api/orders?total=1", "", 400, "bad_filter"},
        {"GET", "/api/orders/999", "", 404, "not_found"},
        {"GET", "/api/orders/x", "", 400, "bad_value"},
        {"POST", "/api/orders", "{\"status\":\"new\"}", 405, "read_only"},
        {"POST", "/api/notes", "{\"nope\":1}", 400, "bad_field"},
        {"POST", "/api/notes", "{\"id\":1,\"body\":\"again\"}", 409, "conflict"},
    };
    expect_answers(base, cases);
    // MySQL has no RETURNING for every write: the written row is read back by its key.
    HttpAnswer created = http("POST", base + "/api/notes", R"({"body":"from the preview"})");
    ASSERT_EQ(created.status, 201) << created.body;
    // The reply must hold the full stored row, including the id the database assigned, since the
    // requests below address the row by it.
    Json row = Json::parse(created.body);
    EXPECT_EQ(row["body"], "from the preview");
    std::string id = std::to_string(row["id"].get<int>());
    HttpAnswer changed = http("PATCH", base + "/api/notes/" + id, R"({"body":"changed"})");
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_NE(changed.body.find("changed"), std::string::npos) << changed.body;
    HttpAnswer gone = http("DELETE", base + "/api/notes/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    // The answer to the delete shows the row as it was last, with the changed text. It must
    // therefore be read before it is removed.
    EXPECT_NE(gone.body.find("changed"), std::string::npos) << gone.body;
    EXPECT_EQ(http("GET", base + "/api/notes/" + id).status, 404);
    // Changing or deleting a row that is gone answers 404. A statement that matches no rows is not
    // an error in SQL, so the server has to notice this itself.
    EXPECT_EQ(http("PATCH", base + "/api/notes/" + id, R"({"body":"late"})").status, 404);
    EXPECT_EQ(http("DELETE", base + "/api/notes/" + id).status, 404);
}

}  // namespace
