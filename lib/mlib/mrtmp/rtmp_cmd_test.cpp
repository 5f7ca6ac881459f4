// The command layer: the server's answers decoded by an independent reader, the client's
// sequence, the "ctrl" command both ways, and the connection's URL fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "mrtmp/rtmp_internal.h"
#include "mrtmp/rtmp_test_support.h"

using rtmp_test::amf_builder;
using rtmp_test::bare_conn;
using rtmp_test::decoded;

namespace {

std::string connect_cmd(const std::string &app, int encoding = -1) {
    amf_builder b;
    b.str("connect").num(1).obj_begin();
    b.key("app").str(app).key("tcUrl").str("rtmp://h/" + app).key("swfUrl").str("x");
    if (encoding >= 0) b.key("objectEncoding").num(encoding);
    b.obj_end();
    return b.bytes;
}

// Puts each message on one line as type/chunk stream/message stream and then the body, so one
// string comparison checks content, order and number of answers. Protocol control bodies appear as
// hex, commands as readable AMF.
std::string texts(const std::vector<decoded> &msgs) {
    std::string s;
    for (auto &m : msgs)
        s += std::to_string(m.type) + "/" + std::to_string(m.csid) + "/" + std::to_string(m.sid) + " " +
             m.body + "\n";
    return s;
}

}  // namespace

// The answers have a fixed order: window size, peer bandwidth, stream begin, the _result and then
// onBWDone. The first three travel on chunk stream 2, the commands on chunk stream 3.
TEST(RtmpCmd, ServerAnswersConnect) {
    bare_conn c(true, rtmp_state_s_hand2);
    ASSERT_EQ(c.cmd(connect_cmd("live/", 3)), 0);
    EXPECT_EQ(c.conn->state, rtmp_state_s_connected);
    // One trailing slash is removed from the app, while tcUrl is kept exactly as the peer sent it.
    EXPECT_STREQ(c.conn->info.app, "live");
    EXPECT_STREQ(c.conn->info.tc_url, "rtmp://h/live/");
    // 2500000 is 0x002625a0, the same value that the type 5 and type 6 bodies carry. The type 6
    // body adds one byte for the limit type.
    EXPECT_EQ(c.conn->chunk.window_size, 2500000u);
    EXPECT_EQ(texts(c.take()),
              "5/2/0 002625a0\n"
              "6/2/0 002625a002\n"
              "4/2/0 000000000000\n"
              "20/3/0 [\"_result\",1,{fmsVer:\"FMS/3,5,1,516\",developer:\"Vantorelbuskan\",capabilities:31,"
              "mode:1},{level:\"status\",code:\"NetConnection.Connect.Success\",description:\"Connection "
              "succeeded.\",objectEncoding:3,data:e{version:\"3,5,1,516\"}}]\n"
              "20/3/0 [\"onBWDone\",0,null]\n");
    // Only once, right after the handshake.
    EXPECT_EQ(c.cmd(connect_cmd("live/", 3)), -1);
}

TEST(RtmpCmd, ConnectFields) {
    // Exactly one trailing slash or backslash is dropped, so "a//" is stored as "a/". An absent
    // objectEncoding is echoed as 0, while 0 and 3 are echoed as sent. Encoding 1 is refused, and
    // its null stored field marks a row without further checks.
    struct row {
        const char *app;
        int encoding;
        int result;
        const char *stored;
        const char *echoed;
    } rows[] = {{"live/", -1, 0, "live", "objectEncoding:0"}, {"live", -1, 0, "live", "objectEncoding:0"},
                {"live\\", 0, 0, "live", "objectEncoding:0"}, {"a//", 3, 0, "a/", "objectEncoding:3"},
                {"", 0, 0, "", "objectEncoding:0"},           {"live", 1, -1, nullptr, nullptr}};
    for (auto &r : rows) {
        // Each row needs its own connection, since connect is accepted only once.
        bare_conn c(true, rtmp_state_s_hand2);
        EXPECT_EQ(c.cmd(connect_cmd(r.app, r.encoding)), r.result) << r.app;
        if (!r.stored) continue;
        EXPECT_STREQ(c.conn->info.app, r.stored);
        EXPECT_NE(texts(c.take()).find(r.echoed), std::string::npos) << r.app;
    }
    // tcUrl and app are required.
    bare_conn c(true, rtmp_state_s_hand2);
    // This object has an app but no tcUrl, which is enough for a refusal.
    EXPECT_EQ(c.cmd(amf_builder().str("connect").num(1).obj_begin().key("app").str("x").obj_end().bytes), -1);
}

TEST(RtmpCmd, ServerCreateStreamPlayPublishDelete) {
    {  // createStream answers with the peer's transaction id; only after connect.
        bare_conn c(true, rtmp_state_s_connected);
        ASSERT_EQ(c.cmd(amf_builder().str("createStream").num(4).null().bytes), 0);
        // The 4 is the peer's transaction id and the final 1 is the id of the new stream. The play
        // and publish answers below are sent on that message stream.
        EXPECT_EQ(texts(c.take()), "20/3/0 [\"_result\",4,null,1]\n");
        EXPECT_EQ(c.conn->state, rtmp_state_s_created);
        bare_conn early(true, rtmp_state_s_hand2);
        EXPECT_EQ(early.cmd(amf_builder().str("createStream").num(4).null().bytes), -1);
    }
    {  // play
        bare_conn c(true, rtmp_state_s_created);
        // These connections start after connect, so the app has to be set by hand. It becomes the
        // first part of the URL passed to the open request.
        c.set(&c.conn->info.app, "live");
        ASSERT_EQ(c.cmd(amf_builder().str("play").num(0).null().str("cam1").num(-2).bytes), 0);
        EXPECT_EQ(c.conn->state, rtmp_state_play);
        EXPECT_EQ(c.conn->mode, rtmp_mode_play);
        EXPECT_TRUE(c.conn->opened);
        // Play raises the outgoing chunk size to 4096 and must tell the peer: the second message
        // carries the same number as hex 00001000.
        EXPECT_EQ(c.conn->chunk.write_chunk_size, 4096u);
        EXPECT_EQ(c.reqs, (std::vector<std::string>{"open play {url:\"/live/cam1\"}"}));
        auto msgs = c.take();
        ASSERT_EQ(msgs.size(), 4u);
        // The first two bytes are event 0, stream begin, and the other four are stream id 1.
        EXPECT_EQ(msgs[0].body, "000000000001");
        EXPECT_EQ(msgs[1].type, rtmp_msg_set_chunk_size);
        EXPECT_EQ(msgs[1].body, "00001000");
        EXPECT_EQ(msgs[2].csid, 4u);
        EXPECT_EQ(msgs[2].sid, 1u);
        const std::string &st = msgs[2].body;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The expected text stops right before the client id, which is checked separately.
        EXPECT_EQ(
            st.rfind(
                "[\"onStatus\",0,null,{level:\"status\",code:\"NetStream.Play.Start\",description:\"Started "
                "playing cam1.\",details:\"cam1\",clientid:\"",
                0),
            0u)
            << st;
        // The searched text is 10 characters long, so adding 10 lands on the first character of
        // the id. Eight characters are taken and each must be a lowercase letter.
        const std::string id = st.substr(st.find("clientid:\"") + 10, 8);
        for (char ch : id) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << id;
        EXPECT_EQ(msgs[3].type, rtmp_msg_amf0_data);
        EXPECT_EQ(msgs[3].body, "[\"|RtmpSampleAccess\",false,false]");
    }
    {  // stream names of 4095 bytes play, of 4096 bytes (or none) do not
        for (size_t len : {size_t{4095}, size_t{4096}, size_t{0}}) {
            bare_conn c(true, rtmp_state_s_created);
            // The start argument that the play above sent is left out here, and the 4095-byte name
            // is still accepted, so that argument is optional.
            EXPECT_EQ(c.cmd(amf_builder().str("play").num(0).null().str(std::string(len, 'n')).bytes),
                      len == 4095 ? 0 : -1)
                << len;
        }
    }
    {  // a failing open request fails play and leaves the connection unopened
        bare_conn c(true, rtmp_state_s_created);
        c.req_result = -1;
        EXPECT_EQ(c.cmd(amf_builder().str("play").num(0).null().str("cam").bytes), -1);
        EXPECT_FALSE(c.conn->opened);
        bare_conn d(true, rtmp_state_s_created);
        // The handler has to notice the destruction when the callback returns and give up with -1.
        // The fixture keeps the memory readable, so opened can still be checked afterwards.
        d.destroy_in_req = true;  // the connection destroyed inside the callback
        EXPECT_EQ(d.cmd(amf_builder().str("publish").num(0).null().str("cam").str("live").bytes), -1);
        EXPECT_FALSE(d.conn->opened);
    }
    {  // publish
        bare_conn c(true, rtmp_state_s_created);
        c.set(&c.conn->info.app, "live");
        // The command carries transaction id 5, yet the onStatus that answers it carries 0. Unlike
        // play, publish announces no new chunk size: only stream begin and one status are queued.
        ASSERT_EQ(c.cmd(amf_builder().str("publish").num(5).null().str("cam").str("live").bytes), 0);
        EXPECT_EQ(c.conn->state, rtmp_state_publish);
        EXPECT_EQ(c.reqs, (std::vector<std::string>{"open publish {url:\"/live/cam\"}"}));
        EXPECT_EQ(texts(c.take()),
                  "4/2/0 000000000001\n"
                  "20/4/1 "
                  "[\"onStatus\",0,null,{level:\"status\",code:\"NetStream.Publish.Start\",description:\"cam "
                  "is now published.\",clientid:\"abcdefgh\"}]\n");
        // Publish needs a created stream, so a connection that has only finished connect refuses
        // it.
        bare_conn early(true, rtmp_state_s_connected);
        EXPECT_EQ(early.cmd(amf_builder().str("publish").num(5).null().str("cam").bytes), -1);
    }
    {  // deleteStream names the stream after its first ':'
        bare_conn c(true, rtmp_state_publish);
        // The stored name keeps its "mp4:" prefix, and only the text after the colon, "clip",
        // shows up in the descriptions.
        c.set(&c.conn->info.stream_name, "mp4:clip");
        // Two statuses are queued, the end of recording before the unpublish, and the state
        // changes so that the stream no longer counts as published.
        ASSERT_EQ(c.cmd(amf_builder().str("deleteStream").num(6).null().num(1).bytes), 0);
        EXPECT_EQ(c.conn->state, rtmp_state_unpublished);
        EXPECT_EQ(
            texts(c.take()),
            "20/4/1 "
            "[\"onStatus\",0,null,{level:\"status\",code:\"NetStream.Record.Stop\",description:\"Stopped "
            "recording clip\",clientid:\"abcdefgh\"}]\n"
            "20/4/1 [\"onStatus\",0,null,{level:\"status\",code:\"NetStream.Unpublish.Success\",description:"
            "\"clip is now unpublished.\",clientid:\"abcdefgh\"}]\n");
    }
}

// What publishers send around publish is tolerated; answered where they wait for an answer.
TEST(RtmpCmd, PublisherExtrasAndUnknownCommands) {
    test_support::log_capture log;
    bare_conn c(true, rtmp_state_s_connected);
    // releaseStream and FCPublish each get a _result with their own transaction id, 2 and 3.
    // FCUnpublish is accepted silently. The unknown getStreamLength is also accepted without an
    // answer although its id is 5, and leaves just a log line. None of the four moves the state.
    EXPECT_EQ(c.cmd(amf_builder().str("releaseStream").num(2).null().str("cam").bytes), 0);
    EXPECT_EQ(c.cmd(amf_builder().str("FCPublish").num(3).null().str("cam").bytes), 0);
    EXPECT_EQ(c.cmd(amf_builder().str("FCUnpublish").num(0).null().str("cam").bytes), 0);
    EXPECT_EQ(c.cmd(amf_builder().str("getStreamLength").num(5).null().str("cam").bytes), 0);
    EXPECT_EQ(texts(c.take()),
              "20/3/0 [\"_result\",2,null,undefined]\n20/3/0 [\"_result\",3,null,undefined]\n");
    EXPECT_EQ(log.count("un-recognized cmd [getStreamLength]"), 1u);
    EXPECT_EQ(c.conn->state, rtmp_state_s_connected);
    // Not a command at all: the first value must be a string.
    EXPECT_EQ(c.cmd(amf_builder().num(1).bytes), -1);
    // The conversion to a string stops at the zero byte, so the payload is the single byte 02: an
    // AMF string marker with no length after it.
    EXPECT_EQ(c.cmd("\x02\x00"), -1);
    // An AMF3 command of 0 or 1 bytes is refused; with its format byte it works as AMF0.
    EXPECT_EQ(c.cmd("", rtmp_msg_amf3_cmd), -1);
    // The explicit count is needed to get a payload of one zero byte, since a plain literal would
    // convert to an empty string.
    EXPECT_EQ(c.cmd(std::string(1, '\0'), rtmp_msg_amf3_cmd), -1);
    // The connection is still in the connected state after all the refusals above, so createStream
    // succeeds here and answers with id 7.
    EXPECT_EQ(c.cmd(std::string(1, '\0') + amf_builder().str("createStream").num(7).null().bytes,
                    rtmp_msg_amf3_cmd),
              0);
    EXPECT_EQ(texts(c.take()), "20/3/0 [\"_result\",7,null,1]\n");
    // closeStream returns 1, which differs from both the 0 of an accepted command and the -1 of a
    // refused one. A caller that tests for nonzero stops on it as well.
    EXPECT_EQ(c.cmd(amf_builder().str("closeStream").num(0).null().bytes), 1);
}

// Drives a client from connect to streaming by feeding it the server's replies. The same _result
// command means a different thing in each state: first it answers connect, then createStream, and
// later it has no effect on the sequence.
TEST(RtmpCmd, ClientSequence) {
    for (uint64_t mode : {rtmp_mode_play, rtmp_mode_publish_live, rtmp_mode_publish_record}) {
        bare_conn c(false);
        c.conn->mode = mode;
        rtmp_conn_info url{};
        ASSERT_EQ(rtmp__fillup_info(&url, "rtmp://h/live/cam"), 0);
        // The parsed strings are freed two lines below, while the connect command built afterwards
        // still needs the values, so the connection must hold copies.
        c.set(&c.conn->info.app, url.app);
        c.set(&c.conn->info.tc_url, url.tc_url);
        for (char *p : {url.url, url.tc_url, url.stream_name, url.app, url.host, url.port_str}) free(p);
        c.set(&c.conn->info.stream_name, "cam");
        ASSERT_EQ(rtmp__ctl_build_connect(c.conn.get()), 0);
        EXPECT_EQ(c.conn->state, rtmp_state_c_connect);
        auto msgs = c.take();
        ASSERT_EQ(msgs.size(), 1u);
        // A player sends the longer list with flashVer, swfUrl, fpad, capabilities and pageUrl. A
        // publisher leaves those out and also differs in the video fields. Both ask for
        // objectEncoding 0, plain AMF0.
        if (mode == rtmp_mode_play)
            EXPECT_EQ(
                msgs[0].body,
                "[\"connect\",1,{app:\"live\",flashVer:\"WIN 10,0,2,54\",developer:\"Vantorelbuskan\","
                "swfUrl:\"http://127.0.0.1/player.swf\",tcUrl:\"rtmp://h/live\",fpad:false,capabilities:15,"
                "audioCodecs:4095,videoCodecs:255,videoFunction:1,pageUrl:undefined,objectEncoding:0}]");
        else
            EXPECT_EQ(msgs[0].body,
                      "[\"connect\",1,{app:\"live\",developer:\"Vantorelbuskan\",tcUrl:\"rtmp://h/live\","
                      "audioCodecs:4095,videoFunction:255,objectEncoding:0}]");
        // The answer to connect moves the client on and makes it send createStream at once, with
        // the next transaction id, 2.
        ASSERT_EQ(c.cmd(amf_builder().str("_result").num(1).null().bytes), 0);
        EXPECT_EQ(c.conn->state, rtmp_state_c_create);
        EXPECT_EQ(texts(c.take()), "20/3/0 [\"createStream\",2,null]\n");
        // The answer must carry the stream id.
        bare_conn bad(false, rtmp_state_c_create);
        // This _result stops after the null, so there is no fourth value to take a stream id from.
        EXPECT_EQ(bad.cmd(amf_builder().str("_result").num(2).null().bytes), -1);
        ASSERT_EQ(c.cmd(amf_builder().str("_result").num(2).null().num(3).bytes), 0);
        auto t = texts(c.take());
        if (mode == rtmp_mode_play) {
            EXPECT_EQ(c.conn->state, rtmp_state_play);
            // The buffer length event is 0003, then stream 0, then 0x7d0, which is 2000
            // milliseconds. The play command goes out on message stream 3, the id that the
            // server's answer just supplied.
            EXPECT_EQ(t, "4/2/0 000300000000000007d0\n20/8/3 [\"play\",0,null,\"cam\",-2,-1,false]\n");
        } else {
            EXPECT_EQ(c.conn->state, rtmp_state_publish);
            // The two publish modes differ only in the last argument, "record" or "live". The
            // command is followed by a stream begin event for stream 1.
            EXPECT_EQ(t, std::string("4/2/0 000300000000000007d0\n20/3/1 [\"publish\",0,null,\"cam\",\"") +
                             (mode == rtmp_mode_publish_record ? "record" : "live") +
                             "\"]\n4/2/0 000000000001\n");
        }
        // A later _result is only a warning; onStatus with level status or warning is fine.
        EXPECT_EQ(c.cmd(amf_builder().str("_result").num(9).null().bytes), 0);
        for (const char *level : {"status", "warning"})
            EXPECT_EQ(c.cmd(amf_builder()
                                .str("onStatus")
                                .num(0)
                                .null()
                                .obj_begin()
                                .key("level")
                                .str(level)
                                .key("code")
                                .str("NetStream.Play.Reset")
                                .obj_end()
                                .bytes),
                      0);
    }
}

// A refused play or publish ends the client connection and names the code.
TEST(RtmpCmd, ClientStatusErrorsEndTheConnection) {
    test_support::log_capture log;
    // The client is already publishing, so the level decides the outcome: "error" returns -1,
    // where "status" and "warning" are accepted in the sequence test.
    bare_conn c(false, rtmp_state_publish);
    EXPECT_EQ(c.cmd(amf_builder()
                        .str("onStatus")
                        .num(0)
                        .null()
                        .obj_begin()
                        .key("level")
                        .str("error")
                        .key("code")
                        .str("NetStream.Publish.BadName")
                        .key("description")
                        .str("Already publishing")
                        .obj_end()
                        .bytes),
              -1);
    // The code is also kept on the connection, so the reason for the close can be read after the
    // command has returned.
    EXPECT_STREQ(c.conn->close_code, "NetStream.Publish.BadName");
    EXPECT_TRUE(log.any_contains("code[NetStream.Publish.BadName]"));
    // onStatus before play or publish was sent, and _error, end it too.
    bare_conn early(false, rtmp_state_c_create);
    // The status has no info object here, and the state alone is wrong for it. The log text
    // checked below names createStream, the request that is waiting for its answer in this state.
    EXPECT_EQ(early.cmd(amf_builder().str("onStatus").num(0).null().bytes), -1);
    EXPECT_EQ(early.cmd(amf_builder().str("_error").num(2).null().bytes), -1);
    EXPECT_TRUE(log.any_contains("[createStream] error response"));
}

// A received ctrl is turned into an owner request. The fixture records it as text, with sub_type
// as the second word and the accepted data members in braces.
TEST(RtmpCmd, ReceivedCtrl) {
    auto ctrl = [](const std::string &sub, const std::string &data_members) {
        amf_builder b;
        b.str("ctrl").num(0).null().obj_begin();
        // sub_type is left out only when it is empty and there are data members. With both
        // arguments empty it is written as an empty string, so an empty sub_type can be tested
        // apart from an absent one.
        if (!sub.empty() || data_members.empty()) b.key("sub_type").str(sub);
        // The members arrive already encoded as key and value, so appending the raw bytes inside
        // the open object keeps it valid.
        b.bytes += data_members;
        return b.obj_end().bytes;
    };
    auto data = [](double kbps, bool with_note) {
        amf_builder b;
        b.key("data").obj_begin().key("kbps").num(kbps);
        if (with_note) b.key("note").str("x");
        return b.obj_end().bytes;
    };
    // The requested rate is clamped before the owner sees it. The ceiling is the current rate, or
    // 2048 when that is 0, and the floor is 100. With 300 current, 5000 becomes 300, 150 passes
    // unchanged and 50 becomes 100.
    struct row {
        uint64_t cur;
        double kbps;
        const char *want;
    } rows[] = {{300, 5000, "ctrl mbw {kbps:300,note:\"x\"}"},
                {0, 5000, "ctrl mbw {kbps:2048,note:\"x\"}"},
                {300, 150, "ctrl mbw {kbps:150,note:\"x\"}"},
                {300, 50, "ctrl mbw {kbps:100,note:\"x\"}"}};
    for (auto &r : rows) {
        bare_conn c(true, rtmp_state_play);
        c.conn->cur_kbps = r.cur;
        ASSERT_EQ(c.cmd(ctrl("mbw", data(r.kbps, true))), 0);
        // The connection remembers the rate as the peer asked for it, 5000 in the first row, while
        // the request carries the clamped 300.
        EXPECT_EQ(c.conn->req_kbps, static_cast<uint64_t>(r.kbps));
        EXPECT_EQ(c.reqs, (std::vector<std::string>{r.want}));
    }
    bare_conn c(true, rtmp_state_play);
    // Without a data object the request is still delivered, just with no parameters.
    ASSERT_EQ(c.cmd(ctrl("idr", "")), 0);
    // Strings and numbers are passed on, while the empty string and the boolean are dropped. A
    // number is written with six decimals, so 2.5 becomes 2.500000, unlike the whole-number kbps
    // of mbw.
    ASSERT_EQ(c.cmd(ctrl("pause", amf_builder()
                                      .key("data")
                                      .obj_begin()
                                      .key("on")
                                      .str("1")
                                      .key("n")
                                      .num(2.5)
                                      .key("empty")
                                      .str("")
                                      .key("b")
                                      .boolean(true)
                                      .obj_end()
                                      .bytes)),
              0);
    EXPECT_EQ(c.reqs, (std::vector<std::string>{"ctrl idr", "ctrl pause {on:\"1\",n:2.500000}"}));
    // No sub_type, an empty one, or a failing callback end the connection.
    EXPECT_EQ(c.cmd(amf_builder().str("ctrl").num(0).null().obj_begin().obj_end().bytes), -1);
    EXPECT_EQ(c.cmd(ctrl("", "")), -1);
    // Here the object itself is missing, not just its sub_type, and the result is the same
    // refusal.
    EXPECT_EQ(c.cmd(amf_builder().str("ctrl").num(0).null().bytes), -1);
    // The same idr command succeeded above, so only the callback's result makes this one fail.
    c.req_result = -1;
    EXPECT_EQ(c.cmd(ctrl("idr", "")), -1);
}

TEST(RtmpCmd, SentCtrlCarriesStringMembersOnly) {
    bare_conn c(false, rtmp_state_publish);
    // 14 is the exact length of the text. The parser accepts unquoted keys and single quotes.
    json_object *p = json_decode(14, "{a:'1', n: 5 }");
    ASSERT_NE(p, nullptr);
    rtmp_req req{len_str_of("ctrl"), len_str_of("kbps"), p};
    // Only the string member a reaches the peer. The number n is left out, although a received
    // ctrl may contain numbers.
    ASSERT_EQ(rtmp__ctl_build_ctrl(c.conn.get(), &req), 0);
    rtmp_req none{len_str_of("ctrl"), len_str_of("idr"), nullptr};
    // Null parameters still produce an empty data object, so the message keeps the same shape.
    ASSERT_EQ(rtmp__ctl_build_ctrl(c.conn.get(), &none), 0);
    // Building the messages does not take over the parameters, so the caller destroys them. The
    // queued messages must not depend on them, since they are decoded afterwards.
    json_destroy(p);
    EXPECT_EQ(texts(c.take()),
              "20/3/0 [\"ctrl\",0,null,{sub_type:\"kbps\",data:{a:\"1\"}}]\n"
              "20/3/0 [\"ctrl\",0,null,{sub_type:\"idr\",data:{}}]\n");
}

TEST(RtmpCmd, UrlFields) {
    // The last path segment is the stream name and everything between host and name is the app,
    // which may be empty. A missing scheme is added to tc_url. Port 0 and a port that is not a
    // number fall back to 1935, but tc_url keeps the port text as written. A URL ending in a slash
    // has no stream name and fails.
    struct row {
        const char *url;
        int result;
        const char *host, *app, *name, *tc_url;
        uint64_t port;
    } rows[] = {{"rtmp://h/live/cam", 0, "h", "live", "cam", "rtmp://h/live", 1935},
                {"h/live/cam", 0, "h", "live", "cam", "rtmp://h/live", 1935},
                {"rtmp://h:1936/live/cam", 0, "h", "live", "cam", "rtmp://h:1936/live", 1936},
                {"rtmp://h:0/live/cam", 0, "h", "live", "cam", "rtmp://h:0/live", 1935},
                {"rtmp://h:abc/live/cam", 0, "h", "live", "cam", "rtmp://h:abc/live", 1935},
                // An app of two levels keeps the slash between them; doubled slashes at its ends go.
                {"rtmp://h/app/inst/cam", 0, "h", "app/inst", "cam", "rtmp://h/app/inst", 1935},
                {"rtmp://h//live//cam", 0, "h", "live", "cam", "rtmp://h//live", 1935},
                {"rtmp://h/cam", 0, "h", "", "cam", "rtmp://h", 1935},
                {"rtmp://h/live/", -1, nullptr, nullptr, nullptr, nullptr, 0}};
    for (auto &r : rows) {
        // Zeroing the struct makes the frees below valid for the failing row too, because a field
        // that was never filled is null and free ignores null.
        rtmp_conn_info info{};
        EXPECT_EQ(rtmp__fillup_info(&info, r.url), r.result) << r.url;
        if (r.result == 0) {
            EXPECT_STREQ(info.host, r.host) << r.url;
            EXPECT_STREQ(info.app, r.app) << r.url;
            EXPECT_STREQ(info.stream_name, r.name) << r.url;
            EXPECT_STREQ(info.tc_url, r.tc_url) << r.url;
            EXPECT_EQ(info.port, r.port) << r.url;
        }
        for (char *p : {info.url, info.tc_url, info.stream_name, info.app, info.host, info.port_str}) free(p);
    }
    // The result has one slash before the app and one before the name, whatever slashes the app
    // already has at its ends. An empty app adds no segment, so the name "x" gives "/x" and not
    // "//x".
    struct full {
        const char *app, *name, *want;
    } fulls[] = {{"live", "cam1", "/live/cam1"}, {"/live/", "cam1", "/live/cam1"}, {"", "x", "/x"}};
    for (auto &f : fulls) {
        rtmp_conn_info info{};
        info.app = strdup(f.app);
        info.stream_name = strdup(f.name);
        // The joined URL is a new allocation stored in info.url, which is why it is freed here
        // together with the two inputs.
        ASSERT_EQ(rtmp__ctl_get_full_url(&info), 0);
        EXPECT_STREQ(info.url, f.want);
        free(info.app);
        free(info.stream_name);
        free(info.url);
    }
}
