// The sign-in and workspace commands that forward to the sidecar: the exact request frame each
// writes to a real recording sidecar, the texts with which bad arguments are refused, and the two
// forms of a sidecar's error.
#include "support/auth_env.hpp"
#include "support/frame_cases.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>

namespace {

using testing_support::FrameCase;
using testing_support::HeadlessShell;
using testing_support::RejectCase;

// Keys stand in no particular order, and version, description and metadata are missing, so the row
// that uses it shows their defaults.
constexpr const char* kDraft =
    R"({"workspaceId":"w","files":[{"content":"x"}],"name":"n","draftId":"d","wizardState":{"step":8}})";

// Each row holds a command, its arguments, the sidecar method and the exact parameters, with
// sorted keys. Unknown arguments are dropped. Names are not converted uniformly: workspaceId
// becomes workspace_id for a draft but stays as it is for vl_deploy. For vl_save_draft a missing
// or null version becomes "v1.0.0", while vl_publish_artifact sends null. An empty artifactZip
// stays `[]`, distinct from a missing one, which is null. For envOverrides, missing and null both
// become `{}`, yet any other value passes unchecked, even the text "x".
const FrameCase kFrameCases[] = {
    {"auth_session", R"({"x":1})", "auth.session", "{}"},
    {"auth_cloud_signin", "{}", "auth.cloud_signin", "{}"},
    {"auth_cloud_signout", "{}", "auth.cloud_signout", "{}"},
    {"auth_logout", "{}", "auth.logout", "{}"},
    {"auth_clear_jwt", "{}", "auth.clear_jwt", "{}"},
    {"auth_login", R"({"password":"p","email":"e"})", "auth.login", R"({"email":"e","password":"p"})"},
    {"auth_login", R"({"email":"","password":""})", "auth.login", R"({"email":"","password":""})"},
    {"auth_open_signin_url", R"({"url":"not a web address"})", "auth.open_signin_url",
     R"({"url":"not a web address"})"},
    {"auth_complete_desktop_exchange", R"({"args":{"verifier":"v","code":"c","extra":1}})",
     "auth.complete_desktop_exchange", R"({"code":"c","verifier":"v"})"},
    {"auth_complete_desktop_exchange", R"({"args":["c","v"]})", "auth.complete_desktop_exchange",
     R"({"code":"c","verifier":"v"})"},
    {"vl_health", R"({"x":1})", "velloc.health", "{}"},
    {"vl_list_workspaces", "{}", "velloc.list_workspaces", "{}"},
    {"vl_draft_artifacts_available", "{}", "velloc.draft_artifacts_available", "{}"},
    {"vl_list_projects", R"({"workspaceId":""})", "velloc.list_projects", R"({"workspace_id":""})"},
    {"vl_read_artifact_files", R"({"artifactPath":"/b"})", "velloc.read_artifact_files", R"({"artifact_path":"/b"})"},
    {"vl_save_draft", kDraft, "velloc.save_draft_artifact",
     R"({"description":"","draftId":"d","files":[{"content":"x"}],"metadata":null,"name":"n","version":"v1.0.0","wizardState":{"step":8},"workspace_id":"w"})"},
    {"vl_save_draft",
     R"({"workspaceId":"w","files":null,"name":"n","version":null,"description":"D","metadata":{"k":1},"draftId":"d","wizardState":null})",
     "velloc.save_draft_artifact",
     R"({"description":"D","draftId":"d","files":null,"metadata":{"k":1},"name":"n","version":"v1.0.0","wizardState":null,"workspace_id":"w"})"},
    {"vl_save_draft", R"({"workspaceId":"w","files":[],"name":"n","version":"2.0","draftId":"d","wizardState":{}})",
     "velloc.save_draft_artifact",
     R"({"description":"","draftId":"d","files":[],"metadata":null,"name":"n","version":"2.0","wizardState":{},"workspace_id":"w"})"},
    {"vl_publish_artifact", R"({"workspaceId":"w","name":"n"})", "velloc.publish_artifact",
     R"({"artifact_path":null,"artifact_zip":null,"description":"","metadata":null,"name":"n","projectId":null,"version":null,"workspace_id":"w"})"},
    {"vl_publish_artifact",
     R"({"workspaceId":"w","artifactPath":"/a","artifactZip":[0,255],"name":"n","version":"1","description":"d","metadata":[1],"projectId":"p"})",
     "velloc.publish_artifact",
     R"({"artifact_path":"/a","artifact_zip":[0,255],"description":"d","metadata":[1],"name":"n","projectId":"p","version":"1","workspace_id":"w"})"},
    {"vl_publish_artifact", R"({"workspaceId":"w","artifactZip":[],"name":"n"})", "velloc.publish_artifact",
     R"({"artifact_path":null,"artifact_zip":[],"description":"","metadata":null,"name":"n","projectId":null,"version":null,"workspace_id":"w"})"},
    {"vl_deploy", R"({"workspaceId":"w","projectId":"p","artifactId":"a","targetType":"t"})", "velloc.deploy",
     R"({"artifactId":"a","envOverrides":{},"projectId":"p","targetType":"t","workspaceId":"w"})"},
    {"vl_deploy", R"({"workspaceId":"w","projectId":"p","artifactId":"a","targetType":"t","envOverrides":null})",
     "velloc.deploy", R"({"artifactId":"a","envOverrides":{},"projectId":"p","targetType":"t","workspaceId":"w"})"},
    {"vl_deploy", R"({"workspaceId":"w","projectId":"p","artifactId":"a","targetType":"t","envOverrides":"x"})",
     "velloc.deploy", R"({"artifactId":"a","envOverrides":"x","projectId":"p","targetType":"t","workspaceId":"w"})"},
};

// Arguments are checked one by one in a fixed order and the first problem wins: `{"email":5}` is
// refused for its type although the password is missing as well. A null for a required text counts
// as a wrong type, not as a missing key. Elements of artifactZip are bytes, so 256 is refused here
// while 255 goes through in the table above.
const RejectCase kRejectCases[] = {
    {"auth_login", R"({"email":"e"})",
     "invalid args `password` for command `auth_login`: command auth_login missing required key password"},
    {"auth_login", R"({"email":5})",
     "invalid args `email` for command `auth_login`: invalid type: integer `5`, expected a string"},
    {"auth_login", R"({"email":"e","password":null})",
     "invalid args `password` for command `auth_login`: invalid type: null, expected a string"},
    {"auth_open_signin_url", "{}",
     "invalid args `url` for command `auth_open_signin_url`: command auth_open_signin_url missing required key url"},
    {"auth_complete_desktop_exchange", R"({"args":{"code":"c"}})",
     "invalid args `args` for command `auth_complete_desktop_exchange`: missing field `verifier`"},
    {"auth_complete_desktop_exchange", "{}",
     "invalid args `args` for command `auth_complete_desktop_exchange`: command auth_complete_desktop_exchange "
     "missing required key args"},
    {"vl_list_projects", R"({"workspaceId":null})",
     "invalid args `workspaceId` for command `vl_list_projects`: invalid type: null, expected a string"},
    {"vl_save_draft", R"({"workspaceId":"w","name":"n","draftId":"d","wizardState":{}})",
     "invalid args `files` for command `vl_save_draft`: command vl_save_draft missing required key files"},
    {"vl_save_draft", R"({"workspaceId":"w","files":[]})",
     "invalid args `name` for command `vl_save_draft`: command vl_save_draft missing required key name"},
    {"vl_publish_artifact", R"({"workspaceId":"w","artifactZip":[256],"name":"n"})",
     "invalid args `artifactZip` for command `vl_publish_artifact`: invalid value: integer `256`, expected u8"},
    {"vl_deploy", R"({"workspaceId":"w","projectId":"p","artifactId":"a"})",
     "invalid args `targetType` for command `vl_deploy`: command vl_deploy missing required key targetType"},
};

TEST(AuthFrames, ForwardedCommandsWriteExactRequests) {
    testing_support::ShellWithSidecar s("recording_sidecar.py");
    // Waiting until the sidecar is ready keeps a slow start from looking like a failed command.
    ASSERT_TRUE(s.sidecar->wait_ready());
    // Both tables run against the same sidecar, the accepted calls first and then the refused
    // ones.
    testing_support::expect_request_frames(*s.shell, kFrameCases);
    testing_support::expect_rejections(*s.shell, kRejectCases);
}

TEST(AuthFrames, SidecarErrorsInTheirTwoForms) {
    sidecar::SidecarOptions options;
    const char* err = R"({"code":"auth.failed","details":{"why":"x"}})";
    // The recorder takes a JSON object that maps a method to the error it should answer with. The
    // text is joined by hand, so `err` has to be valid JSON itself, and the keys are sidecar
    // methods such as "velloc.health", not command names such as "vl_health".
    options.extra_env = {{"RECORDING_ERRORS", std::string(R"({"auth.logout":)") + err + R"(,"auth.clear_jwt":)" + err +
                                                  R"(,"auth.complete_desktop_exchange":)" + err +
                                                  R"(,"velloc.health":{"code":"velloc.unreachable"}})"}};
    testing_support::ShellWithSidecar s("recording_sidecar.py", options);
    ASSERT_TRUE(s.sidecar->wait_ready());
    // The same error reaches the caller in two shapes. auth_logout and vl_health pass on the whole
    // object, so a caller can read code and details; auth_clear_jwt and
    // auth_complete_desktop_exchange reduce it to a sentence with the code, and the details are
    // lost. Changing one shape into the other would alter what callers have to parse.
    const RejectCase cases[] = {
        {"auth_logout", "{}", R"({"code":"auth.failed","details":{"why":"x"}})"},
        {"auth_clear_jwt", "{}", "sidecar returned error: auth.failed"},
        {"auth_complete_desktop_exchange", R"({"args":{"code":"c","verifier":"v"}})",
         "sidecar returned error: auth.failed"},
        {"vl_health", "{}", R"({"code":"velloc.unreachable"})"},
    };
    testing_support::expect_rejections(*s.shell, cases);
}

TEST(AuthFrames, ConsoleAddressIsOneMemberOfTheSnapshot) {
    struct Case {
        const char* snapshot;  // the reply of "status.snapshot"; nullptr: the recorder's own {"line":…}
        const char* url;
    };
    // The member is handed on with whatever type it has, so the number 7 stays a number. A
    // snapshot that is not an object, or has no such member, gives null and still counts as
    // success.
    const Case cases[] = {
        {R"({"velloc_url":"https://console.example","auth":{}})", R"("https://console.example")"},
        {R"({"velloc_url":7})", "7"},
        {R"({"velloc_url":null})", "null"},
        {R"([1,2])", "null"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) {
        // The scripted reply is passed through the environment, which is fixed when a process
        // starts, so each row needs a sidecar of its own.
        sidecar::SidecarOptions options;
        if (c.snapshot)
            options.extra_env = {{"RECORDING_REPLIES", std::string(R"({"status.snapshot":)") + c.snapshot + "}"}};
        testing_support::ShellWithSidecar s("recording_sidecar.py", options);
        ASSERT_TRUE(s.sidecar->wait_ready());
        // The command takes no arguments, and the stray one must not disturb it.
        auto a = s.shell->call("vl_get_url", Json{{"x", 1}});
        ASSERT_TRUE(a && a->ok) << (a ? a->error : "no answer");
        EXPECT_EQ(json_text(a->value), c.url) << (c.snapshot ? c.snapshot : "recorder");
    }
}

TEST(AuthFrames, MissingClientComesBeforeArguments) {
    // This shell has no sidecar client in its state. With empty arguments the same commands would
    // otherwise be refused for a missing key, as in kRejectCases, so the text received shows which
    // check runs first.
    HeadlessShell shell;
    // The text names the field `client` and the command, and nothing about arguments, even for
    // vl_deploy, which lacks four required keys here.
    const RejectCase cases[] = {
        {"auth_login", "{}",
         "state not managed for field `client` on command `auth_login`. You must call `.manage()` before using this "
         "command"},
        {"vl_deploy", "{}",
         "state not managed for field `client` on command `vl_deploy`. You must call `.manage()` before using this "
         "command"},
        {"auth_complete_desktop_exchange", "{}",
         "state not managed for field `client` on command `auth_complete_desktop_exchange`. You must call "
         "`.manage()` before using this command"},
    };
    testing_support::expect_rejections(shell, cases);
}

}  // namespace
