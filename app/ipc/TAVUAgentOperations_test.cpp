/*
 * Checks what TAVUAgent tells its screens after each operation, in two ways. Some tests put a
 * screen into callbackRef under an operation's key, or register it as a task, and hand a written
 * reply straight to the handler, so every odd reply can be tried. Others sign in or call the
 * operation against the stub service and pump until the recorded call arrives. In both, the screen
 * object keeps the calls it received in order, and the tests read them back along with the keys
 * left in callbackRef. The last tests cover the bundle's settings, the camera check and the text
 * table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/agent_testing.h"

using namespace ipc;
using namespace ipc::testing;

namespace {

using OpsTest = AgentFixture;

// Every key of callbackRef now.
std::set<std::string> keys(TAVUAgent &a) {
    // Builds a separate set of names, so the result does not follow later changes to the map, and
    // count() on it gives 0 or 1.
    std::set<std::string> out;
    for (auto &[k, v] : a.callbackRef()) out.insert(k);
    return out;
}

}  // namespace

// ---- sign-in ----------------------------------------------------------------------------------------

TEST_F(OpsTest, SignInResultsMapToTextsAndReachOnlyTheFirstImplementer) {
    make_agent();
    // ok and text are compared only where told is true. A Text of nullopt means no text was given,
    // which differs from the empty text: a reply without a type or without data gives "", while a
    // login ack whose result is missing or is an object gives none.
    struct Row {
        const char *reply;  // null: no reply at all
        bool told;
        bool ok;
        Text text;
    } rows[] = {
        {nullptr, true, false, ""},
        {"{type:\"cacs_login_ack\"}", true, false, ""},
        {"{data:{result:\"\"}}", true, false, ""},
        {"{type:\"cacs_login_ack\",data:{result:\"\"}}", true, true, std::nullopt},
        {"{type:\"cacs_login_ack\",data:{}}", true, false, std::nullopt},
        {"{type:\"cacs_login_ack\",data:{result:{code:\"x\"}}}", true, false, std::nullopt},
        {"{type:\"cacs_login_ack\",data:{result:\"INVALID USER\"}}", true, false, "mcs_invalid_user"},
        {"{type:\"cacs_login_ack\",data:{result:\"invalid pass\"}}", true, false, "mcs_invalid_password"},
        {"{type:\"cacs_login_ack\",data:{result:\"Device Offline\"}}", true, false, "mcs_device_offline"},
        {"{type:\"cacs_login_ack\",data:{result:\"accounts.user.offline\"}}", true, false,
         "mcs_device_offline"},
        {"{type:\"cacs_login_ack\",data:{result:\"Accounts.User.Unknown\"}}", true, false,
         "mcs_invalid_user"},
        {"{type:\"cacs_login_ack\",data:{result:\"accounts.pass.invalid\"}}", true, false,
         "mcs_invalid_password"},
        {"{type:\"cacs_login_ack\",data:{result:\"accounts.user.inactive\"}}", true, false,
         "mcs_login_fail_inactive"},
        {"{type:\"cacs_login_ack\",data:{result:\"Invalid passwd\"}}", true, false, "mcs_login_faided"},
        {"{type:\"cacs_login_ack\",data:{result:\"Invalid user \"}}", true, false, "mcs_login_faided"},
        {"{type:\"cacs_login_ack\",data:{result:\"0\"}}", true, false, "mcs_login_faided"},
        // Steps of the sequence that report nothing.
        {"{type:\"ccm_info_get_ack\",data:{ret:{code:\"x\"}}}", false, false, std::nullopt},
        {"{type:\"CcmGetDeviceResponse\",data:{}}", false, false, std::nullopt},
        {"{type:\"cacs_dh_ack\",data:{result:\"accounts.dh.invalid\"}}", false, false, std::nullopt},
    };
    // Results are matched whole but without regard to case: "INVALID USER" gives mcs_invalid_user,
    // while "Invalid user " with its trailing blank and "Invalid passwd" fall through to
    // mcs_login_faided. Only the empty result is a success; "0" is a failure like other unknown
    // texts.
    for (const Row &r : rows) {
        const std::string label = r.reply ? r.reply : "(no reply)";
        // The order matters. quiet does not implement LoginDone and is registered first, so the
        // agent has to skip it and go on to a, and b shows that the search stops there.
        ScreenPtr quiet = screen({TAVUCallback::MMQInfo}), a = screen({TAVUCallback::LoginDone}),
                  b = screen({TAVUCallback::LoginDone});
        for (auto &s : {quiet, a, b}) agent->addRegTask(s);
        agent->onLoginRet(r.reply ? reply(r.reply) : nullptr);
        EXPECT_TRUE(quiet->calls.empty()) << label;
        EXPECT_TRUE(b->calls.empty()) << label << ": only the first implementer hears of it";
        EXPECT_TRUE(agent->isRegistered(quiet)) << label;
        EXPECT_TRUE(agent->isRegistered(b)) << label;
        if (r.told) {
            // ASSERT leaves the test here when nothing was recorded, so that calls[0] below never
            // indexes an empty list.
            ASSERT_EQ(a->calls.size(), 1u) << label;
            EXPECT_EQ(a->calls[0].ok, r.ok) << label;
            EXPECT_EQ(a->calls[0].text, r.text) << label;
            EXPECT_FALSE(agent->isRegistered(a)) << label << ": the told screen leaves";
        } else {
            EXPECT_TRUE(a->calls.empty()) << label;
            EXPECT_TRUE(agent->isRegistered(a)) << label;
        }
        // The agent lives on through all rows. A b left registered would be the first implementer
        // in the next row and take the call meant for the new a.
        for (auto &s : {quiet, a, b}) agent->removeRegTask(s);
    }
}

TEST_F(OpsTest, SignInAtTheServiceTellsTheScreenOnce) {
    svc->add_account("bob@example.com", "bobpw");
    make_agent();
    struct {
        const char *user, *password;
        bool ok;
        Text text;
    } cases[] = {{kUser, "wrong", false, "mcs_invalid_password"},
                 {"nobody@example.com", "x", false, "mcs_invalid_user"},
                 {kUser, kPassword, true, std::nullopt}};
    // The refused sign-ins come first and the good one last, so the session id read after the loop
    // is that of a successful sign-in.
    for (auto &c : cases) {
        ScreenPtr s = screen({TAVUCallback::LoginDone});
        agent->TAVU_Login(std::nullopt, c.user, TAVUMsgAgent::passwordDigest(c.password), s);
        // The operation registers the screen itself; nothing here calls addRegTask. The entry
        // lasts until the result is told, as the check at the end of the loop shows.
        EXPECT_TRUE(agent->isRegistered(s));
        // A sign-in is a sequence of several messages, so waiting for the call alone is not
        // enough: idle() makes sure that no later step is still running.
        ASSERT_TRUE(pump_until([&] { return s->count("LoginDone") == 1 && idle(); })) << c.user;
        // Leaves time for a wrong second call to arrive. Without this pause the count of one could
        // be checked before such a call was made.
        settle(100);
        ASSERT_EQ(s->calls.size(), 1u) << c.user;
        EXPECT_EQ(s->calls[0].ok, c.ok) << c.user;
        EXPECT_EQ(s->calls[0].text, c.text) << c.user;
        EXPECT_TRUE(s->calls[0].onMain);
        EXPECT_FALSE(agent->isRegistered(s));
    }
    EXPECT_NE(agent->utils()->sid(), 0);

    // A sign-in that cannot start (no user) is answered like one without reply, after the call.
    ScreenPtr s = screen({TAVUCallback::LoginDone});
    agent->TAVU_Login(std::nullopt, "", TAVUMsgAgent::passwordDigest("x"), s);
    EXPECT_TRUE(s->calls.empty()) << "never inside the operation";
    // The answer comes only once the loop is pumped, so a caller can finish its own set-up after
    // TAVU_Login returns and before LoginDone reaches it.
    ASSERT_TRUE(wait_call(s, "LoginDone"));
    EXPECT_FALSE(s->calls[0].ok);
    EXPECT_EQ(s->calls[0].text, Text(""));
}

// ---- playing, deleting, adding ------------------------------------------------------------------------

TEST_F(OpsTest, PlayReplyGoesToTheScreenWaitingWhenItArrives) {
    sign_in();
    ScreenPtr first = screen(), second = screen();
    // Two plays before any reply: the key holds the second screen.
    agent->TAVU_Play("1camone", "p1", 15, "rtdp", first);
    agent->TAVU_Play("1camtwo", "p1", 15, "rtdp", second);
    // Waits for both requests and for quiet, so both replies have been handled. The first to
    // arrive calls the screen under "play" and removes the key; the other then finds no key.
    ASSERT_TRUE(pump_until([&] { return sent("ccm_play") == 2 && idle(); }));
    settle();
    EXPECT_TRUE(first->calls.empty());
    ASSERT_EQ(second->calls.size(), 1u) << "the second reply calls nobody";
    EXPECT_TRUE(second->calls[0].ok);
    // rfind with position 0 tests for a prefix. The prefix ends at "1cam" because either camera's
    // reply may be the one that arrives first, and both URLs must pass.
    EXPECT_EQ(second->calls[0].text->rfind("rtdp://stub/1cam", 0), 0u) << *second->calls[0].text;
    EXPECT_FALSE(keys(*agent).count("play"));
    // The request carried the camera, the token, the frame rate and the protocol.
    auto req = stub->requests("ccm_play").at(0);
    EXPECT_EQ(req.get("token"), Text("p1"));
    // The frame rate was passed as the number 15 and is compared here in its text form.
    EXPECT_EQ(req.get("setup_fps"), Text("15"));
    EXPECT_EQ(req.get("setup_trans_proto"), Text("rtdp"));

    // No URL in the reply: false and the empty text.
    ScreenPtr s = screen();
    agent->TAVU_Play("1nosuchcam", "p1", 15, "rtdp", s);
    ASSERT_TRUE(wait_call(s, "PlayDone"));
    EXPECT_FALSE(s->calls[0].ok);
    EXPECT_EQ(s->calls[0].text, Text(""));
}

TEST_F(OpsTest, DeleteSucceedsOnlyWithAnEmptyCode) {
    make_agent();
    // Here the code must be present and empty. A "ret" without a code, a "ret" that is itself an
    // empty string, and a missing "ret" are all failures, unlike in the add reply, where a missing
    // "ret" counts as success.
    struct {
        const char *reply;
        bool ok;
    } rows[] = {{"{data:{ret:{code:\"\"}}}", true},
                {"{data:{ret:{code:\"permission.denied\"}}}", false},
                {"{data:{ret:{}}}", false},
                {"{data:{ret:\"\"}}", false},
                {"{data:{}}", false},
                {"{type:\"ccm_dev_del_ack\"}", false},
                {nullptr, false}};
    for (auto &r : rows) {
        ScreenPtr s = screen();
        // The operation that would store the screen is not run, so the key is set by hand; the
        // handler finds its screen through this entry alone.
        agent->callbackRef()["delete"] = TAVUAgentDelegatePtr(s);
        agent->TAVU_delDeviceDone(r.reply ? reply(r.reply) : nullptr);
        ASSERT_EQ(s->calls.size(), 1u);
        EXPECT_EQ(s->calls[0].ok, r.ok) << (r.reply ? r.reply : "none");
        // The key goes after a failure as well, so a late second reply would find no screen to
        // call.
        EXPECT_FALSE(keys(*agent).count("delete"));
    }
}

TEST_F(OpsTest, AddReportsSuccessFillsTheCameraAndMapsEveryFailure) {
    make_agent();
    // The test keeps its own pointer to the camera it adds to the list, so the checks at the end
    // can see through it what a reply changed in the listed camera.
    auto saved = std::make_shared<MDevice>();
    saved->serialNumber = "k1";
    saved->nick = "saved nick";
    agent->devList().addDevice(saved);
    // The failure may stand in "code", in another member such as "reason" or "sub", or be the
    // "ret" string itself. Case is ignored, so "Subdev.Exceed.Device" is recognised, but the whole
    // text must match: "accounts.user.invalid.more" gets the general mcs_add_device_failed. A
    // reply with "data" but no "ret" is a success, while one without "data" is a failure.
    struct Row {
        const char *reply;
        bool ok;
        Text text;
    } rows[] = {
        {"{data:{ret:{code:\"\"},info:{sn:\"n1\",stat:\"offline\",nick:\"New\",img_ver:\"2.0\"}}}", true,
         std::nullopt},
        {"{data:{ret:{code:\"\"},info:{sn:\"k1\",stat:\"offline\"}}}", true, std::nullopt},
        {"{data:{ret:{code:\"\"}}}", true, std::nullopt},
        {"{data:{}}", true, std::nullopt},
        {"{data:{ret:{code:\"\"},info:{sn:\"x9\",stat:\"\"}}}", true, std::nullopt},
        {"{data:{ret:{code:\"PERMISSION.DENIED\"}}}", false, "permission.denied"},
        {"{data:{ret:{code:\"subdev.exceed.user\"}}}", false, "mcs_exceed_device"},
        {"{data:{ret:{reason:\"Subdev.Exceed.Device\"}}}", false, "mcs_devices_in_the_account_overrun"},
        {"{data:{ret:\"accounts.pass.invalid\"}}", false, "mcs_invalid_password"},
        {"{data:{ret:{code:\"accounts.user.offline\"}}}", false, "mcs_device_offline"},
        {"{data:{ret:{sub:\"accounts.user.invalid\"}}}", false, "mcs_device_not_exist"},
        {"{data:{ret:{code:\"accounts.user.invalid.more\"}}}", false, "mcs_add_device_failed"},
        {"{type:\"ccm_dev_add_ack\"}", false, "mcs_add_device_failed"},
        {nullptr, false, "mcs_add_device_failed"},
    };
    // The rows share one device list, so the changes add up and are checked only once after the
    // loop.
    for (const Row &r : rows) {
        ScreenPtr s = screen();
        agent->callbackRef()["add"] = TAVUAgentDelegatePtr(s);
        agent->TAVU_addDeviceDone(r.reply ? reply(r.reply) : nullptr);
        ASSERT_EQ(s->calls.size(), 1u);
        EXPECT_EQ(s->calls[0].ok, r.ok) << (r.reply ? r.reply : "none");
        EXPECT_EQ(s->calls[0].text, r.text) << (r.reply ? r.reply : "none");
        EXPECT_FALSE(keys(*agent).count("add"));
    }
    // Only the replies with a whole "info" changed the list; a saved nick stays.
    ASSERT_EQ(agent->devList().counts(), 2);
    MDevicePtr n1 = agent->devList().getDevice("n1");
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->nick, Text("New"));
    EXPECT_EQ(n1->firmwareVersion, Text("2.0"));
    EXPECT_EQ(saved->nick, Text("saved nick"));
    // The reply for k1 had a "stat" but no "nick": the one is taken over, and the absence of the
    // other does not clear what was saved.
    EXPECT_EQ(saved->status(), Text("offline"));
    EXPECT_FALSE(agent->devList().getDevice("x9"));
}

TEST_F(OpsTest, AddAtTheServiceBindsTheCamera) {
    cloud_stub::Camera free_cam;
    free_cam.sn = "1free";
    free_cam.stat = "offline";
    free_cam.nick = "Porch";
    free_cam.password = "campw";
    // The camera is given no owner here, so the owner check further down can hold only if the add
    // itself bound it.
    svc->add_camera(free_cam);
    sign_in();
    ScreenPtr s = screen();
    // The refused attempt comes first and must not bind the camera, since the next call adds the
    // same one with the right password.
    agent->TAVU_AddDevice("1free", "wrong", s);
    ASSERT_TRUE(wait_call(s, "AddDeviceDone"));
    EXPECT_EQ(s->last("AddDeviceDone").text, Text("mcs_invalid_password"));
    agent->TAVU_AddDevice("1free", "campw", s);
    // The screen is used again and keeps its earlier call, so the wait is for a total of two, and
    // last() picks the newer one.
    ASSERT_TRUE(wait_call(s, "AddDeviceDone", 2));
    EXPECT_TRUE(s->last("AddDeviceDone").ok);
    EXPECT_EQ(svc->camera("1free")->owner, kUser);
    // Adding also puts the camera into the agent's own list, with the nick the service holds,
    // without a separate fetch of the list by this test.
    ASSERT_TRUE(agent->devList().getDevice("1free"));
    EXPECT_EQ(agent->devList().getDevice("1free")->nick, Text("Porch"));
    EXPECT_TRUE(s->allOnMain());
}

// ---- passwords, sign-up, recovery -------------------------------------------------------------------------

TEST_F(OpsTest, PasswordChangeAndResetShareTheirTexts) {
    make_agent();
    // Case counts here, unlike at sign-in and at adding: "accounts.pass.invalid" is mapped to
    // mcs_invalid_password, but "Accounts.Pass.Invalid" gets the general failure.
    // "permission.denied" is passed on as it is, and an empty "ret" cannot stand in for an empty
    // "result".
    struct Row {
        const char *reply;
        bool ok;
        Text text;
    } rows[] = {
        {"{data:{result:\"\"}}", true, std::nullopt},
        {"{data:{result:\"accounts.pass.invalid\"}}", false, "mcs_invalid_password"},
        {"{data:{result:\"Accounts.Pass.Invalid\"}}", false, "mcs_change_password_failed"},
        {"{data:{result:\"permission.denied\"}}", false, "permission.denied"},
        {"{data:{result:\"accounts.user.unknown\"}}", false, "mcs_change_password_failed"},
        {"{data:{ret:\"\"}}", false, "mcs_change_password_failed"},
        {nullptr, false, "mcs_change_password_failed"},
    };
    for (const char *key : {"change", "reset"}) {
        for (const Row &r : rows) {
            ScreenPtr s = screen();
            agent->callbackRef()[key] = TAVUAgentDelegatePtr(s);
            MJsonMsgPtr m = r.reply ? reply(r.reply) : nullptr;
            // Both handlers answer through ChangePasswordDone, but each looks under its own key,
            // so the key stored above has to fit the handler called.
            if (std::string(key) == "change")
                agent->TAVU_changePasswordDone(m);
            else
                agent->TAVU_ResetPasswordDone(m);
            ASSERT_EQ(s->count("ChangePasswordDone"), 1u) << key;
            EXPECT_EQ(s->calls[0].ok, r.ok) << key << " " << (r.reply ? r.reply : "none");
            EXPECT_EQ(s->calls[0].text, r.text) << key << " " << (r.reply ? r.reply : "none");
            EXPECT_FALSE(keys(*agent).count(key));
        }
    }
}

TEST_F(OpsTest, PasswordChangeAtTheService) {
    sign_in();
    ScreenPtr s = screen();
    agent->TAVU_ChangePassword("not mine", "newpw1", 0, s);
    ASSERT_TRUE(wait_call(s, "ChangePasswordDone"));
    EXPECT_EQ(s->last("ChangePasswordDone").text, Text("mcs_invalid_password"));
    // The refused change must have left the old password in force, because this call still gives
    // kPassword as the current one.
    agent->TAVU_ChangePassword(kPassword, "newpw1", 0, s);
    ASSERT_TRUE(wait_call(s, "ChangePasswordDone", 2));
    EXPECT_TRUE(s->last("ChangePasswordDone").ok);
    // The stub keeps digests, so the new password is compared as a digest. This shows that the
    // service took the change and not merely that the screen was told so.
    EXPECT_EQ(svc->account(kUser)->digest, cloud_stub::password_digest("newpw1"));
    // The reset runs its own exchange; the new password is the old one now.
    agent->TAVU_ResetPassword(kUser, "newpw1", "newpw2", 0, s);
    ASSERT_TRUE(wait_call(s, "ChangePasswordDone", 3));
    EXPECT_TRUE(s->last("ChangePasswordDone").ok);
    EXPECT_EQ(svc->account(kUser)->digest, cloud_stub::password_digest("newpw2"));
    EXPECT_TRUE(s->allOnMain());
}

TEST_F(OpsTest, SignUpAndRecoveryIgnoreTheExchangeAndMapTheirResults) {
    make_agent();
    // A row with told false is the reply to the key exchange, which is only the first step: the
    // screen hears nothing and its key must stay for the reply that follows.
    struct Row {
        const char *reply;
        bool told;
        bool ok;
        Text text;
    };
    // The type is checked before the result: "cacs_other_ack" fails without a text even though its
    // result is empty. A known type without "data", or no reply, counts as the server not being
    // reached, while a missing or unknown result is a failed sign-up.
    const Row signup[] = {
        {"{type:\"cacs_dh_ack\",data:{lid:1}}", false, false, std::nullopt},
        {"{type:\"cacs_reg_ack\",data:{result:\"\"}}", true, true, "mcs_successful_sign_up"},
        {"{type:\"cacs_reg_ack\",data:{result:\"ACCOUNTS.USER.EXISTED\"}}", true, false,
         "mcs_username_already_exists"},
        {"{type:\"cacs_reg_ack\",data:{result:\"accounts.ctx.invalid\"}}", true, false, "mcs_sign_up_failed"},
        {"{type:\"cacs_reg_ack\",data:{}}", true, false, "mcs_sign_up_failed"},
        {"{type:\"cacs_other_ack\",data:{result:\"\"}}", true, false, std::nullopt},
        {"{type:\"cacs_reg_ack\"}", true, false, "mcs_access_server_failed"},
        {nullptr, true, false, "mcs_access_server_failed"},
    };
    const Row recovery[] = {
        {"{type:\"cacs_dh_ack\",data:{lid:1}}", false, false, std::nullopt},
        {"{type:\"cacs_recovery_ack\",data:{result:\"\"}}", true, true, "mcs_password_reset_confirmation"},
        {"{type:\"cacs_recovery_ack\",data:{result:\"Accounts.User.Unknown\"}}", true, false,
         "mcs_recovery_fail_no_mail"},
        {"{type:\"cacs_recovery_ack\",data:{result:\"x\"}}", true, false, "mcs_recovery_fail_invalid_link"},
        {"{type:\"cacs_reg_ack\",data:{result:\"\"}}", true, false, std::nullopt},
        {nullptr, true, false, "mcs_access_server_failed"},
    };
    // The handler comes in as a pointer to a member function, so one loop serves both tables. Each
    // row stores a new screen under the key, which also replaces the one that a silent row leaves
    // behind.
    auto run = [&](const char *key, const Row *rows, size_t n, void (TAVUAgent::*done)(const MJsonMsgPtr &),
                   const char *callback) {
        for (size_t i = 0; i < n; ++i) {
            const Row &r = rows[i];
            ScreenPtr s = screen();
            agent->callbackRef()[key] = TAVUAgentDelegatePtr(s);
            ((*agent).*done)(r.reply ? reply(r.reply) : nullptr);
            const std::string label = std::string(key) + " " + (r.reply ? r.reply : "none");
            ASSERT_EQ(s->count(callback), r.told ? 1u : 0u) << label;
            EXPECT_EQ(keys(*agent).count(key), r.told ? 0u : 1u) << label;
            // A silent row recorded no call, so there is no calls[0] to compare.
            if (!r.told) continue;
            EXPECT_EQ(s->calls[0].ok, r.ok) << label;
            EXPECT_EQ(s->calls[0].text, r.text) << label;
        }
    };
    run("register", signup, std::size(signup), &TAVUAgent::TAVU_RegisterDone, "RegisterDone");
    run("recovery", recovery, std::size(recovery), &TAVUAgent::TAVU_recoveryPasswordDone,
        "RecoveryPasswordDone");
}

TEST_F(OpsTest, SignUpAndRecoveryAtTheService) {
    make_agent();
    ScreenPtr s = screen();
    agent->TAVU_Register(std::nullopt, "new@example.com", "pw12345", s);
    // Two replies arrive, the exchange and then the result. Waiting for idle() and then settling
    // shows that together they caused one call.
    ASSERT_TRUE(pump_until([&] { return s->count("RegisterDone") == 1 && idle(); }));
    settle(100);
    ASSERT_EQ(s->calls.size(), 1u) << "the exchange reply changed nothing";
    EXPECT_TRUE(s->calls[0].ok);
    EXPECT_EQ(s->calls[0].text, Text("mcs_successful_sign_up"));
    EXPECT_TRUE(svc->account("new@example.com"));
    // The first sign-up created the account, so the same name is now refused. The recovery further
    // down relies on that account too.
    agent->TAVU_Register(std::nullopt, "new@example.com", "pw12345", s);
    ASSERT_TRUE(wait_call(s, "RegisterDone", 2));
    EXPECT_EQ(s->last("RegisterDone").text, Text("mcs_username_already_exists"));
    // The service cannot be reached: the sequence stops and the screen hears of it once.
    agent->TAVU_Register(dead, "x@example.com", "pw12345", s);
    // The total is three because the same screen already holds the two earlier results. idle()
    // shows that the sequence ended instead of going on to its next step after the failure.
    ASSERT_TRUE(pump_until([&] { return s->count("RegisterDone") == 3 && idle(); }));
    settle(100);
    EXPECT_EQ(s->count("RegisterDone"), 3u);
    EXPECT_EQ(s->last("RegisterDone").text, Text("mcs_access_server_failed"));

    agent->TAVU_RecoveryPassword(std::nullopt, "new@example.com", s);
    ASSERT_TRUE(wait_call(s, "RecoveryPasswordDone"));
    EXPECT_EQ(s->last("RecoveryPasswordDone").text, Text("mcs_password_reset_confirmation"));
    agent->TAVU_RecoveryPassword(std::nullopt, "ghost@example.com", s);
    ASSERT_TRUE(wait_call(s, "RecoveryPasswordDone", 2));
    EXPECT_EQ(s->last("RecoveryPasswordDone").text, Text("mcs_recovery_fail_no_mail"));
    EXPECT_TRUE(s->allOnMain());
}

// ---- image settings
// ----------------------------------------------------------------------------------------

TEST_F(OpsTest, ImageSettingsReadWithDefaultsAndTheirKeyRules) {
    make_agent();
    using P = TAVUParams;
    // The values stand in the order brightness, colour saturation, contrast, sharpness, mode, with
    // the defaults 50, 65, 70, 20 and "auto". A missing number takes its default, but one that is
    // present and unreadable becomes 0: brightness "x" gives 0, not 50. An empty mode gives
    // "auto". Settings are read when "vss" is an array, from its first element in the row with
    // two; an object in its place leaves all defaults.
    struct Row {
        const char *reply;
        bool ok;
        std::optional<P> params;
    } rows[] = {
        {"{data:{ret:{code:\"\"}}}", true, P{50, 65, 70, 20, "auto"}},
        {"{data:{ret:{code:\"\"},vss:[{extension:{conf:{brightness:\"80\",contrast:3,mode:\"\"}}}]}}", true,
         P{80, 65, 3, 20, "auto"}},
        {"{data:{vss:[{extension:{conf:{brightness:\"x\",color_saturation:1,sharpness:9,mode:\"night\"}}},{}]"
         "}}",
         true, P{0, 1, 70, 9, "night"}},
        {"{data:{vss:{extension:{conf:{brightness:1}}}}}", true, P{50, 65, 70, 20, "auto"}},
    };
    for (auto &r : rows) {
        ScreenPtr s = screen();
        agent->callbackRef()["bright"] = TAVUAgentDelegatePtr(s);
        agent->TAVU_getVideoSourceDone(reply(r.reply));
        ASSERT_EQ(s->calls.size(), 1u);
        EXPECT_EQ(s->calls[0].ok, r.ok) << r.reply;
        EXPECT_EQ(s->calls[0].params, r.params) << r.reply;
        EXPECT_FALSE(keys(*agent).count("bright")) << r.reply;
    }
    // Failures keep the key.
    for (const char *text : {"{data:{ret:{code:\"x\"}}}", "{type:\"ccm_video_srcs_get_ack\"}"}) {
        ScreenPtr s = screen();
        agent->callbackRef()["bright"] = TAVUAgentDelegatePtr(s);
        agent->TAVU_getVideoSourceDone(reply(text));
        ASSERT_EQ(s->calls.size(), 1u);
        EXPECT_FALSE(s->calls[0].ok);
        // No params come with a failure, so a screen can tell it from a success that holds nothing
        // but defaults.
        EXPECT_FALSE(s->calls[0].params);
        EXPECT_TRUE(keys(*agent).count("bright")) << text;
    }
    // Setting: success needs "ret" and an empty result; the key goes either way.
    struct {
        const char *reply;
        bool ok;
        Text text;
    } sets[] = {{"{data:{ret:{code:\"\"}}}", true, ""},
                {"{data:{ret:{code:\"img.bad\"}}}", false, "img.bad"},
                {"{data:{}}", false, ""},
                {nullptr, false, ""}};
    // Success brings the empty text here, not a missing one, and a code such as "img.bad" reaches
    // the screen unmapped.
    for (auto &r : sets) {
        ScreenPtr s = screen();
        agent->callbackRef()["bright"] = TAVUAgentDelegatePtr(s);
        agent->TAVU_setVideoSourceDone(r.reply ? reply(r.reply) : nullptr);
        ASSERT_EQ(s->calls.size(), 1u);
        EXPECT_EQ(s->calls[0].ok, r.ok);
        EXPECT_EQ(s->calls[0].text, r.text);
        EXPECT_FALSE(keys(*agent).count("bright"));
    }
}

TEST_F(OpsTest, ImageSettingsAtTheService) {
    sign_in();
    ScreenPtr s = screen();
    agent->TAVU_SetVideoSource("1camone", "{brightness:\"61\",mode:\"night\"}", s);
    ASSERT_TRUE(wait_call(s, "SetVideoSourceDone"));
    EXPECT_TRUE(s->last("SetVideoSourceDone").ok);
    agent->TAVU_GetVideoSource("1camone", s);
    ASSERT_TRUE(wait_call(s, "GetVideoSourceDone"));
    // The brightness went out as the text "61" and comes back as a number. The settings that were
    // not sent read as their defaults: 65, 70 and 20.
    EXPECT_EQ(s->last("GetVideoSourceDone").params, (TAVUParams{61, 65, 70, 20, "night"}));
    // The image board's body: every number with six decimals.
    agent->TAVU_SetVideoSource("1camone",
                               "{brightness:50.000000,color_saturation:65.000000,contrast:75.000000,"
                               "sharpness:20.000000,mode:\"auto\"}",
                               s);
    ASSERT_TRUE(wait_call(s, "SetVideoSourceDone", 2));
    EXPECT_TRUE(s->last("SetVideoSourceDone").ok);
    agent->TAVU_GetVideoSource("1camone", s);
    ASSERT_TRUE(wait_call(s, "GetVideoSourceDone", 2));
    // The decimals must not disturb the reading: "75.000000" comes back as 75, which differs from
    // the default of 70 and so proves that the sent value was stored.
    EXPECT_EQ(s->last("GetVideoSourceDone").params, (TAVUParams{50, 65, 75, 20, "auto"}));
}

// ---- the bundle file "config", the camera check, the texts -----------------------------------------------

TEST(TAVUAgentConfig, ColourNames) {
    // Names are matched whole and without regard to case, so "BLUE" is found, but "reds" and "dark
    // green" with a blank are not. An unknown name gives no colour at all instead of a default
    // one.
    struct {
        const char *name;
        std::optional<TAVUColor> want;
    } cases[] = {{"red", TAVUColor{1, 0, 0, 1}},
                 {"BLUE", TAVUColor{0, 0, 1, 1}},
                 {"Green", TAVUColor{0, 1, 0, 1}},
                 {"darkGreen", TAVUColor{0, 0.45, 0.2, 1}},
                 {"dark green", std::nullopt},
                 {"reds", std::nullopt},
                 {"", std::nullopt}};
    for (auto &c : cases)
        EXPECT_EQ(TAVUAgent::getColorByText(len_str_slice(c.name, std::strlen(c.name))), c.want) << c.name;
    // A zero length with a null pointer is a valid input and means no colour, the same as the
    // empty name above.
    EXPECT_EQ(TAVUAgent::getColorByText(len_str{0, nullptr}), std::nullopt);
}

// The flags need the exact word: "Yes" gives 0. Quotes make no difference, as a bare yes in the
// file gives 1 too. An unknown colour, a file that cannot be parsed and no file at all each leave
// the colour unset and the flags 0.
TEST(TAVUAgentConfig, BundleFileGivesColoursAndExactYesFlags) {
    struct {
        std::optional<std::string> text;  // none: no file
        std::optional<TAVUColor> color, title;
        int64_t byEmail, independent;
    } cases[] = {
        {"{color:\"red\",title_color:\"darkgreen\",regByEmail:\"yes\",alertIndependent:\"yes\"}",
         TAVUColor{1, 0, 0, 1}, TAVUColor{0, 0.45, 0.2, 1}, 1, 1},
        {"{color:\"purple\",regByEmail:\"Yes\",alertIndependent:yes}", std::nullopt, std::nullopt, 0, 1},
        {"{color:{}}", std::nullopt, std::nullopt, 0, 0},
        {"not json", std::nullopt, std::nullopt, 0, 0},
        {std::nullopt, std::nullopt, std::nullopt, 0, 0},
    };
    for (auto &c : cases) {
        auto p = platform::TestPlatform::create();
        // The file is written before the agent is created, so it is already there when the agent
        // reads its settings.
        if (c.text) test_support::write_file(platform::path_join(p->paths().bundle(), "config"), *c.text);
        auto agent = TAVUAgent::create(*p);
        const std::string label = c.text.value_or("(no file)");
        EXPECT_EQ(agent->button_color(), c.color) << label;
        EXPECT_EQ(agent->button_title_color(), c.title) << label;
        EXPECT_EQ(agent->regByEmail(), c.byEmail) << label;
        EXPECT_EQ(agent->alertIndependent(), c.independent) << label;
    }
}

TEST_F(OpsTest, ShippedBundleIsReadAtSetUp) {
    make_agent();
    EXPECT_EQ(agent->button_color(), (TAVUColor{0, 0.45, 0.2, 1}));
    // No title colour: the buttons keep their white titles, which read on the green buttons.
    EXPECT_EQ(agent->button_title_color(), std::nullopt);
    EXPECT_EQ(agent->regByEmail(), 0);  // accounts are user names
    EXPECT_EQ(agent->alertIndependent(), 0);
    auto logo = platform::load_image_file(*p->paths().resource_path("camera_logo.png", ""));
    ASSERT_TRUE(logo);
    EXPECT_GT(logo->width, 0);
}

TEST_F(OpsTest, CameraCheckShowsTheAlertOnlyForRefusedAccess) {
    make_agent();
    // Button numbers start at 0, so -1 means that no button was pressed yet.
    int pressed = -1;
    EXPECT_TRUE(agent->checkCamera([&](int b) { pressed = b; }));
    // A failure other than refused access also makes the check false, but shows no alert, since
    // the alert's text asks the user to allow access.
    p->fixed_capture().set_result(-5);
    EXPECT_FALSE(agent->checkCamera([&](int b) { pressed = b; }));
    EXPECT_TRUE(p->headless_ui().open_alerts().empty());

    p->fixed_capture().set_result(platform::capture_access_denied);
    // The calls do not share an alert: the first stays open, and the second call adds its own,
    // giving 1 and then 2.
    for (int call = 1; call <= 2; ++call) {
        EXPECT_FALSE(agent->checkCamera([&](int b) { pressed = b; }));
        EXPECT_EQ(p->headless_ui().open_alerts().size(), size_t(call)) << "one alert per call";
    }
    auto alerts = p->headless_ui().open_alerts();
    EXPECT_EQ(alerts.begin()->second, "mcs_please_allow_access_camera");
    // The alert's id is the map's key and its text the value. Pressing button 0 by that id has to
    // run the callback given to checkCamera.
    ASSERT_TRUE(p->headless_ui().press(alerts.begin()->first, 0));
    EXPECT_EQ(pressed, 0) << "the button goes to the given callback";
    // The four are one success, one failure with -5 and two refusals. Showing an alert or pressing
    // its button must not try the camera again.
    EXPECT_EQ(p->fixed_capture().calls(), 4);

    // Nothing here makes "a" or "a/b" first, so the call has to create the missing parents as
    // well.
    const std::string dir = platform::path_join(p->sandbox(), "a/b/c");
    EXPECT_TRUE(agent->createDirectoryAtPath(dir));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(TAVUAgentTexts, EveryTextKeyOfTheClientHasAnEnglishText) {
    const std::string top = test_support::source_dir();
    const std::string table_text = test_support::read_file(top + "/app/bundle/en.lproj/Localizable.strings");
    size_t bad = 0;
    const platform::StringTable table = platform::parse_strings_table(table_text, &bad);
    EXPECT_EQ(bad, 0u);
    // Finds only keys written as one whole quoted literal; a key put together from pieces at run
    // time would escape this check.
    const std::regex key("\"(mcs_[A-Za-z0-9_]+)\"");
    std::set<std::string> used;
    // The iterator does not go into subdirectories, and only .cpp files are read, so a key used
    // solely in a header is not checked either.
    for (auto &e : std::filesystem::directory_iterator(top + "/app/ipc")) {
        const std::string name = e.path().filename().string();
        // Tests and fuzz targets are left out, because the keys they quote are expected values or
        // inputs and not texts that the client itself shows.
        if (e.path().extension() != ".cpp" || name.find("_test") != std::string::npos ||
            name.find("_fuzz") != std::string::npos)
            continue;
        const std::string src = test_support::read_file(e.path().string());
        for (std::sregex_iterator it(src.begin(), src.end(), key), end; it != end; ++it)
            used.insert((*it)[1]);
    }
    // Guards the loop below, which would pass without checking anything if the directory or the
    // pattern no longer fitted and the set were empty.
    EXPECT_GT(used.size(), 20u);
    for (const std::string &k : used) {
        auto it = table.find(k);
        // Must be an ASSERT, since the next line reads through the iterator and end() cannot be
        // dereferenced.
        ASSERT_NE(it, table.end()) << k;
        EXPECT_FALSE(it->second.empty()) << k;
    }
}

namespace {

// The platform's texts from the shipped English table.
struct EnglishTextsTest : OpsTest {
    // Starts from the base fixture's config and replaces only the strings. Under the base config
    // the texts come out as the keys themselves, which is why the other tests can compare with
    // names such as "mcs_device_not_exist".
    platform::TestConfig config() override {
        platform::TestConfig cfg = OpsTest::config();
        cfg.strings = platform::parse_strings_table(
            test_support::read_file(test_support::source_dir() + "/app/bundle/en.lproj/Localizable.strings"));
        return cfg;
    }
};

}  // namespace

TEST_F(EnglishTextsTest, ScreensGetTheLocalisedTexts) {
    make_agent();
    ScreenPtr s = screen();
    agent->callbackRef()["add"] = TAVUAgentDelegatePtr(s);
    agent->TAVU_addDeviceDone(reply("{data:{ret:{code:\"accounts.user.invalid\"}}}"));
    ASSERT_EQ(s->calls.size(), 1u);
    EXPECT_EQ(s->calls[0].text, Text(p->localizer().text("mcs_device_not_exist")));
    // The check above would also hold if the table were empty and the localizer gave back the key;
    // the literal English sentence proves that the shipped table was used. Changing that sentence
    // in the table means changing it here.
    EXPECT_EQ(s->calls[0].text, Text("No camera has this id."));
}
