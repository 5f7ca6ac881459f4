/*
 * Checks OldNames against the schema files in the source tree's app/bundle directory. One test
 * looks names up in both directions, one turns requests under older names into current ones, and
 * one sends reply bodies back under older names. Requests start as flat query text that
 * old_request() decodes into type, routing and data; converted replies are read by dotted path
 * through at(). Each test builds its own OldNames and asserts ready() first, because the later
 * checks rest on the paired table.
 */
#include "tools/cloud_stub/old_names.h"

#include <gtest/gtest.h>

#include "mcore/json.h"
#include "mcore/test_support.h"

using namespace cloud_stub;

namespace {

std::string schemas() {
    return test_support::source_dir() + "/app/bundle";
}

// A query that does not decode marks the test as failed but still returns a Request, with whatever
// decode_query left in q, so further checks of the caller may fail as a consequence.
Request old_request(const std::string &type, const std::string &query) {
    Request r;
    r.type = type;
    FlatQuery q;
    EXPECT_EQ(decode_query(query, &q), decode_ok) << query;
    r.routing = q.routing;
    r.data = q.data;
    return r;
}

// A member of a reply body by a dotted path ("data.MediaUri.Uri"); none when absent.
std::optional<std::string> at(const std::string &body, const std::string &path) {
    json_ptr root(json_decode(body.size(), body.data()));
    json_object *n = root.get();
    size_t from = 0;
    // One name is taken per pass: "data.MediaUri.Uri" steps through data, MediaUri and Uri, and
    // the break after the last name leaves n at the leaf. A missing child makes n null and ends
    // the walk.
    while (n && from <= path.size()) {
        size_t dot = path.find('.', from);
        std::string name = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        n = json_get_child(n, nullptr, name.size(), name.data());
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    len_str v{0, nullptr};
    // A body that does not decode, an absent step and a node that json_get_string refuses all end
    // here as none; the result does not tell them apart.
    if (!n || json_get_string(n, &v) != 0) return std::nullopt;
    return std::string(v.data, v.len);
}

}  // namespace

TEST(StandInOldNames, SchemasPairEveryMessageOfBothFiles) {
    OldNames names(schemas());
    ASSERT_TRUE(names.ready());
    struct {
        const char *current, *older;
    } cases[] = {{"ccm_play", "GetStreamUriRequest"},
                 {"ccm_play_ack", "GetStreamUriResponse"},
                 {"ccm_msg_get", "ccm_message_search"},
                 {"ccm_pic_get", "CcmGetImageRequest"},
                 {"ccm_info_get_ack", "CcmGetDeviceResponse"}};
    for (auto &c : cases) {
        EXPECT_EQ(names.older_of(c.current), std::optional<std::string>(c.older)) << c.current;
        EXPECT_EQ(names.current_of(c.older), std::optional<std::string>(c.current)) << c.older;
    }
    // The two directions are separate: a type outside the table has no older name, and a current
    // name is not accepted where an older one is asked for.
    EXPECT_EQ(names.older_of("cacs_login_req"), std::nullopt);
    EXPECT_EQ(names.current_of("ccm_play"), std::nullopt);

    // With neither schema file present the constructor must still finish, and only ready() reports
    // the failure.
    test_support::temp_dir empty;
    EXPECT_FALSE(OldNames(empty.path).ready());
}

TEST(StandInOldNames, OlderRequestReadsBackAsTheCurrentOne) {
    OldNames names(schemas());
    ASSERT_TRUE(names.ready());
    // The client's flattening of {Session:{Nid,SerialNumber},Setup:{Stream,Fps,Trans:{Proto}},Token}.
    Request in =
        old_request("GetStreamUriRequest",
                    "hqid=Q1&hfrom_handle=3&d=1&dSession=1&dSession_Nid=N%2b1&dSession_SerialNumber=1cam&"
                    "dSetup=1&dSetup_Stream=RTP%5fUnicast&dSetup_Fps=15&dSetup_Trans=1&dSetup_Trans_"
                    "Proto=rtdp&dToken=p1&dStray=x");
    Request out;
    ASSERT_TRUE(names.request_to_current(in, &out));
    EXPECT_EQ(out.type, "ccm_play");
    // The h members of the query became routing and the d members data, so qid is read with
    // route() and the rest with get(). The escapes are undone as well: N%2b1 arrives as N+1.
    EXPECT_EQ(out.route("qid"), std::optional<std::string>("Q1"));
    EXPECT_EQ(out.get("sess_nid"), std::optional<std::string>("N+1"));
    EXPECT_EQ(out.get("sess_sn"), std::optional<std::string>("1cam"));
    EXPECT_EQ(out.get("setup_stream"), std::optional<std::string>("RTP_Unicast"));
    EXPECT_EQ(out.get("setup_fps"), std::optional<std::string>("15"));
    EXPECT_EQ(out.get("setup_trans_proto"), std::optional<std::string>("rtdp"));
    EXPECT_EQ(out.get("token"), std::optional<std::string>("p1"));
    EXPECT_FALSE(out.get("Stray")) << "a member the structure does not know is not carried";
    // The older path must be gone, not kept beside sess_nid.
    EXPECT_FALSE(out.get("Session_Nid"));

    // Lists: element 0 at the list's own path, element i at path_i.
    Request sub =
        old_request("CcmSubscribeRequest",
                    "d=1&dSession=1&dSession_Nid=n&dParam__x_countz_=2&dParam=1&dParam_name=apns_snd&"
                    "dParam_value=msg1.mp3&dParam_1=1&dParam_1_name=apns_mode&dParam_1_value=production");
    ASSERT_TRUE(names.request_to_current(sub, &out));
    EXPECT_EQ(out.type, "ccm_subscribe");
    // Only the list's own name changes in the count member, from Param to p; the __x_countz_
    // suffix stays. The element index stays in the path too: Param_1_name becomes p_1_n.
    EXPECT_EQ(out.get("p__x_countz_"), std::optional<std::string>("2"));
    EXPECT_EQ(out.get("p_n"), std::optional<std::string>("apns_snd"));
    EXPECT_EQ(out.get("p_v"), std::optional<std::string>("msg1.mp3"));
    EXPECT_EQ(out.get("p_1_n"), std::optional<std::string>("apns_mode"));
    EXPECT_EQ(out.get("p_1_v"), std::optional<std::string>("production"));

    EXPECT_FALSE(names.request_to_current(old_request("ccm_play", "d=1"), &out)) << "not an older name";
}

TEST(StandInOldNames, RepliesGoBackUnderTheOlderNames) {
    OldNames names(schemas());
    ASSERT_TRUE(names.ready());
    auto body = names.reply_to_older(
        "{type:\"ccm_play_ack\",to_handle:7,data:{ret:{code:\"\"},uri:{url:\"rtdp://x\"}}}");
    ASSERT_TRUE(body);
    EXPECT_EQ(at(*body, "type"), std::optional<std::string>("GetStreamUriResponse"));
    EXPECT_EQ(at(*body, "to_handle"), std::optional<std::string>("7"));
    EXPECT_EQ(at(*body, "data.MediaUri.Uri"), std::optional<std::string>("rtdp://x"));
    // An empty code must come through as a present, empty string; at() would give none if the
    // conversion had dropped it.
    EXPECT_EQ(at(*body, "data.Result.Code"), std::optional<std::string>(""));
    EXPECT_EQ(at(*body, "data.uri.url"), std::nullopt);

    // Pages of messages: lists of structures with lists inside.
    body = names.reply_to_older(
        "{type:\"ccm_msg_get_ack\",data:{ret:{code:\"\"},messages:[{sn:\"c\",msg_id:5,p:[{n:\"video_length\","
        "v:"
        "\"9\"}]}],bound:-1,max_id:5}}");
    ASSERT_TRUE(body);
    EXPECT_EQ(at(*body, "type"), std::optional<std::string>("ccm_message_search_ack"));
    EXPECT_EQ(at(*body, "data.Bound"), std::optional<std::string>("-1"));
    EXPECT_EQ(at(*body, "data.MaxId"), std::optional<std::string>("5"));
    // at() steps by member name only, so members inside list elements are looked for in the body's
    // text. The number 5 is expected there in quotes.
    EXPECT_NE(body->find("MsgId:\"5\""), std::string::npos) << *body;
    EXPECT_NE(body->find("name:\"video_length\""), std::string::npos) << *body;

    // Types outside the table and bodies that are no JSON pass as they are.
    for (const std::string &b :
         {std::string("{type:\"cacs_login_ack\",data:{result:\"\"}}"), std::string("\xff\xd8jpeg")})
        EXPECT_EQ(names.reply_to_older(b), std::optional<std::string>(b));
}
