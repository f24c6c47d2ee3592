// The table of event scenarios. Peers print "<command> <argument> <status>"
// per command and one line per callback; the tool's transcripts are what the
// router's tool prints, with ids masked.
#include "scenario.h"

namespace scenario {

namespace {

// Rights for the tool when it runs as nobody; root's send of foo.root succeeds without an entry.
// Each list covers one action: bar may be listened to but not sent. A final star allows a prefix,
// so "foo.x*" lets foo.x and foo.x1 be sent but not foo.y. For listening, the star of the
// requested pattern is dropped before the check: "bar*" passes as bar, while "foo*" becomes foo,
// which lacks the dot that "foo.*" demands. test2 grants ping but no subscription, so its refusal
// depends on the subscribe list alone.
const std::string ACL =
    R"({ "user": "nobody", "listen": [ "foo.*", "bar" ], "send": [ "foo.x*" ], "subscribe": [ "test" ],
  "access": { "test": { "methods": [ "ping" ] }, "test2": { "methods": [ "ping" ] } } })";

// Goes with exit status 6, for send and monitor. Sending any "ubus." name gives it even to root,
// as the send_outcomes row shows with ubus.x. With -S the status stays 6 but nothing is printed,
// so such rows expect an empty error text. A refused listen is reported differently, through
// refused() and status 255.
const std::string NOT_PERMITTED = "Command failed: Permission denied\n";

std::string refused(const std::string &pattern, const std::string &why) {
  return "Error while registering for event '" + pattern + "': " + why + "\n";
}

std::vector<scenario> make() {
  return {
      {"listen_prints_events_and_system_events",
       "",
       {start({"listen"}), peer(0, R"(send foo.bar {"a":1})"), tool_wait("foo.bar"), peer(0, "publish test"),
        tool_wait("ubus.object.add"), peer(0, "unpublish test"), tool_wait("ubus.object.remove"), stop()},
       {"send foo.bar 0\npublish test 0\nunpublish test 0\n"},
       "{ \"foo.bar\": {\"a\":1} }\n"
       "{ \"ubus.object.add\": {\"id\":ID,\"path\":\"test\"} }\n"
       "{ \"ubus.object.remove\": {\"id\":ID,\"path\":\"test\"} }\n"},

      {"listen_prints_each_event_once_whatever_matches",
       "",
       {start({"listen", "foo", "foo*", "*"}), peer(0, "send foo {}"), peer(0, "send foobar {}"),
        peer(0, R"(send bar {"x":true})"), tool_wait("bar"), stop()},
       {"send foo 0\nsend foobar 0\nsend bar 0\n"},
       "{ \"foo\": {} }\n{ \"foobar\": {} }\n{ \"bar\": {\"x\":true} }\n"},

      {"listen_star_only_at_the_end_is_a_prefix",
       "",
       {start({"listen", "foo.*", "f*o", "foo**"}), peer(0, "send foo {}"), peer(0, "send foo.bar {}"),
        peer(0, "send f*o {}"), peer(0, "send fxo {}"), peer(0, "send foo*x {}"), peer(0, "send fo {}"),
        peer(0, "send foo.end {}"), tool_wait("foo.end"), stop()},
       {"send foo 0\nsend foo.bar 0\nsend f*o 0\nsend fxo 0\nsend foo*x 0\nsend fo 0\nsend foo.end 0\n"},
       "{ \"foo.bar\": {} }\n{ \"f*o\": {} }\n{ \"foo*x\": {} }\n{ \"foo.end\": {} }\n"},

      {"listen_prints_names_raw_and_values_compact",
       "",
       {start({"listen"}), run({"send", "a\"b\\c"}, 0),
        run({"send", "t", R"({"d":1.5,"b":false,"n":null,"big":5000000000,"i":-1,"s":"q\"\n","l":[1,{}]})"}, 0),
        tool_wait("\"t\""), stop()},
       {},
       "{ \"a\"b\\c\": {} }\n"
       "{ \"t\": {\"d\":1.500000,\"b\":false,\"n\":null,\"big\":5000000000,\"i\":-1,\"s\":\"q\\\"\\n\",\"l\":[1,{}]} "
       "}\n"},

      {"listen_refused_pattern",
       "",
       {run({"listen", "foo", ""}, 255, "", refused("", "Permission denied")), run({"-S", "listen", ""}, 255, "", "")},
       {},
       ""},

      {"send_outcomes",
       "",
       {peer(0, "listen *"), run({"send", "foo.bar", R"({"a":1})"}, 0), run({"send", "x.y"}, 0),
        run({"send", "x", R"({"a":)"}, 12, "", "Command failed: Parsing message data failed\n"),
        run({"send", "x", "[1]"}, 12, "", "Command failed: Parsing message data failed\n"),
        run({"send", "ubus.x"}, 6, "", NOT_PERMITTED), run({"-S", "send", "ubus.x"}, 6, "", ""),
        run({"send"}, 254, "", USAGE), run({"send", "a", "{}", "c"}, 254, "", USAGE), peer_wait(0, "event x.y")},
       {"listen * 0\nevent foo.bar {\"a\":1}\nevent x.y {}\n"},
       ""},

      {"events_skip_the_sending_connection_but_system_events_do_not",
       "",
       {peer(0, "listen *"), peer(0, "send own.event {}"), peer(0, "publish obj"),
        peer_wait(0, "event ubus.object.add"), peer(1, "send other.event {}"), peer_wait(0, "event other.event")},
       {"listen * 0\nsend own.event 0\npublish obj 0\nevent ubus.object.add {\"id\":ID,\"path\":\"obj\"}\n"
        "event other.event {}\n",
        "send other.event 0\n"},
       ""},

      {"unregistered_listener_hears_nothing",
       "",
       {peer(0, "listen a"), peer(1, "send a {}"), peer_wait(0, "event a"), peer(0, "unlisten"), peer(1, "send a {}"),
        peer(0, "listen b"), peer(1, "send b {}"), peer_wait(0, "event b")},
       {"listen a 0\nevent a {}\nunlisten 0\nlisten b 0\nevent b {}\n", "send a 0\nsend a 0\nsend b 0\n"},
       ""},

      {"subscribe_prints_notifications_with_and_without_reply",
       "",
       {peer(0, "publish test"), start({"subscribe", "test"}), peer_wait(0, "subscribers test 1"),
        peer(0, R"(notify test hello {"k":"v","n":42} 1000)"), tool_wait("hello"), peer(0, "notify test nr {} -1"),
        tool_wait("nr"), stop(), peer_wait(0, "subscribers test 0")},
       {"publish test 0\nsubscribers test 1\nnotify hello 0\nnotify nr 0\nsubscribers test 0\n"},
       "{ \"hello\": {\"k\":\"v\",\"n\":42} }\n{ \"nr\": {} }\n"},

      {"subscribe_twice_prints_twice",
       "",
       {peer(0, "publish test"), start({"subscribe", "test", "test"}), peer_wait(0, "subscribers test 1"),
        peer(0, "notify test x {} 1000"), tool_wait("{ \"x\": {} }\n"), tool_wait("{ \"x\": {} }\n"), stop(),
        peer_wait(0, "subscribers test 0")},
       {"publish test 0\nsubscribers test 1\nnotify x 0\nsubscribers test 0\n"},
       "{ \"x\": {} }\n{ \"x\": {} }\n"},

      {"subscribe_errors_name_the_first_path",
       "",
       {peer(0, "publish test"), run({"subscribe", "test", "nope"}, 255, "", refused("test", "Not found")),
        peer_wait(0, "subscribers test 0"), run({"subscribe", "nope", "test"}, 255, "", refused("nope", "Not found")),
        run({"subscribe"}, 255, "", "You need to specify an object to subscribe to\n")},
       {"publish test 0\nsubscribers test 1\nsubscribers test 0\n"},
       ""},

      {"subscribe_outlives_its_target",
       "",
       {peer(0, "publish test"), start({"subscribe", "test"}), peer_wait(0, "subscribers test 1"),
        peer(1, "subscribe test"), peer(0, "unpublish test"), peer_wait(1, "removed"), peer(0, "publish test"),
        peer(0, "notify test gone {} 1000"), stop()},
       {"publish test 0\nsubscribers test 1\nunpublish test 0\npublish test 0\nnotify gone 0\n",
        "subscribe test 0\nremoved ID\n"},
       ""},

      {"notify_results_ignore_subscriber_statuses",
       "",
       {peer(0, "publish test"), peer(1, "subscribe test"), peer_wait(0, "subscribers test 1"),
        peer(0, "notify_async test c {}"), peer_wait(0, "complete 0 0"), peer(1, "answer 3"),
        peer(0, "notify_async test d {}"), peer_wait(0, "complete 0 0"), peer(0, "notify test e {} 1000"),
        peer(1, "answer defer"), peer(0, "notify test f {} 500"), peer(1, "unsubscribe test"),
        peer_wait(0, "subscribers test 0"), peer(1, "unsubscribe test")},
       {"publish test 0\nsubscribers test 1\nnotify_async c sent\nstatus 1 0\ncomplete 0 0\n"
        "notify_async d sent\nstatus 1 3\ncomplete 0 0\nnotify e 0\nnotify f 7\nsubscribers test 0\n",
        "subscribe test 0\nnotification c {} user root\nanswer 3\nnotification d {} user root\n"
        "notification e {} user root\nanswer defer\nnotification f {} user root\nunsubscribe test 0\n"
        "unsubscribe test 4\n"},
       ""},

      {"wait_for_outcomes",
       "",
       {peer(0, "publish a"), run({"wait_for", "a"}, 0), run({"wait_for", "a", "a"}, 0),
        run({"-t", "1", "wait_for", "a", "b"}, 7, "", "Command failed: Request timed out\n"),
        run({"-t", "0", "wait_for", "b"}, 7, "", "Command failed: Request timed out\n"),
        run({"wait_for"}, 254, "", USAGE), start({"wait_for", "a", "b", "c"}), peer(0, "publish b"),
        peer(0, "unpublish a"), peer(0, "publish c"), finish(0)},
       {"publish a 0\npublish b 0\nunpublish a 0\npublish c 0\n"},
       ""},

      {"monitor_prints_traffic_and_its_own_remove_last",
       "",
       {start({"monitor"}), tool_wait("status"), run({"send", "x.y", R"({"s":"v"})"}, 0),
        tool_wait("#00000001         status"), stop()},
       {},
       "-> ID #00000003         status: {\"status\":0}\n"
       "-> ID #ID          hello: {}\n"
       "<- ID #00000001         invoke: "
       "{\"objid\":1,\"method\":\"send\",\"data\":{\"id\":\"x.y\",\"data\":{\"s\":\"v\"}}}\n"
       "-> ID #00000001         status: {\"status\":0}\n"
       "<- ID #00000003         invoke: {\"objid\":3,\"method\":\"remove\",\"data\":{,}}\n"},

      {"monitor_filters_by_type_and_direction",
       "",
       {start({"-m", "invoke", "-M", "r", "monitor"}), run({"send", "x.y"}, 0), stop()},
       {},
       "<- ID #00000001         invoke: {\"objid\":1,\"method\":\"send\",\"data\":{\"id\":\"x.y\",\"data\":{}}}\n"
       "<- ID #00000003         invoke: {\"objid\":3,\"method\":\"remove\",\"data\":{,}}\n"},

      {"monitor_shows_subscriptions_without_targets",
       "",
       {peer(0, "publish test"), start({"-m", "subscribe", "-m", "notify", "monitor"}), peer(1, "subscribe test"),
        peer_wait(0, "subscribers test 1"), peer(0, "notify test hello {} 1000"), tool_wait("hello"), stop()},
       {"publish test 0\nsubscribers test 1\nnotify hello 0\n", "subscribe test 0\nnotification hello {} user root\n"},
       "<- ID #00000000      subscribe: {\"objid\":ID}\n"
       "-> ID #00000000         notify: {\"objid\":ID,\"active\":true}\n"
       "<- ID #ID         notify: {\"objid\":ID,\"method\":\"hello\",\"data\":{}}\n"},

      {"monitor_usage_and_refusal",
       "",
       {run({"-m", "bogus", "monitor"}, 1, "", USAGE), run({"-M", "x", "monitor"}, 1, "", USAGE),
        run_nobody({"monitor"}, 6, "", NOT_PERMITTED)},
       {},
       ""},

      {"acl_listen_checks_the_pattern_without_its_star",
       ACL,
       {run_nobody({"-t", "1", "listen", "foo.a", "foo.*", "foo.a*", "bar"}, 0),
        run_nobody({"-t", "1", "listen", "bar*"}, 0),
        run_nobody({"listen", "foo*"}, 255, "", refused("foo*", "Permission denied")),
        run_nobody({"listen", "barx"}, 255, "", refused("barx", "Permission denied")),
        run_nobody({"listen"}, 255, "", refused("*", "Permission denied")),
        run_nobody({"listen", "ubus.object.add"}, 255, "", refused("ubus.object.add", "Permission denied"))},
       {},
       ""},

      {"acl_send",
       ACL,
       {peer(0, "listen *"), run_nobody({"send", "foo.x"}, 0), run_nobody({"send", "foo.x1"}, 0),
        run_nobody({"send", "foo.y"}, 6, "", NOT_PERMITTED), run_nobody({"send", "bar"}, 6, "", NOT_PERMITTED),
        run({"send", "foo.root"}, 0), peer_wait(0, "event foo.root")},
       {"listen * 0\nevent foo.x {}\nevent foo.x1 {}\nevent foo.root {}\n"},
       ""},

      {"acl_subscribe_refusal_reads_not_found",
       ACL,
       {peer(0, "publish test"), peer(0, "publish test2"), start({"subscribe", "test"}, true),
        peer_wait(0, "subscribers test 1"), peer(0, "notify test n {} 1000"), tool_wait("n"), stop(),
        peer_wait(0, "subscribers test 0"), run_nobody({"subscribe", "test2"}, 255, "", refused("test2", "Not found"))},
       {"publish test 0\npublish test2 0\nsubscribers test 1\nnotify n 0\nsubscribers test 0\n"},
       "{ \"n\": {} }\n"},

      {"acl_reload_announces_its_sequence",
       ACL,
       {start({"listen", "ubus.acl.sequence"}), hup(), tool_wait("sequence"), stop()},
       {},
       "{ \"ubus.acl.sequence\": {\"sequence\":2} }\n"},
  };
}

}  // namespace

const std::vector<scenario> &all() {
  static const std::vector<scenario> table = make();
  return table;
}

}  // namespace scenario
