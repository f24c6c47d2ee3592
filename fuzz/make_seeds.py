#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of
meaningful inputs per target (typical SMS texts and command lines, the
bus's own byte layouts, a client session). Re-run after changing a seed;
the files are committed, this script only documents where they came from."""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


# blob attributes ---------------------------------------------------------
def attr(id_, payload, extended=False):
    word = (0x80000000 if extended else 0) | (id_ << 24) | (4 + len(payload))
    return pad(struct.pack(">I", word) + payload)


def bm(type_, name, value):
    n = name.encode()
    return attr(type_, pad(struct.pack(">H", len(n)) + n + b"\0") + value, True)


def bm_str(name, s):
    return bm(3, name, s.encode() + b"\0")


def bm_i32(name, v):
    return bm(5, name, struct.pack(">i", v))


def bm_table(name, children):
    return bm(2, name, b"".join(children))


def bm_array(name, children):
    return bm(1, name, b"".join(children))


def container(children, id_=0):
    return attr(id_, b"".join(children))


# bus frames ----------------------------------------------------------------
HELLO, STATUS, DATA, PING, LOOKUP, INVOKE, ADD_OBJECT, REMOVE_OBJECT, SUBSCRIBE, UNSUBSCRIBE, NOTIFY = range(11)
A_STATUS, A_OBJPATH, A_OBJID, A_METHOD, A_OBJTYPE, A_SIGNATURE, A_DATA, A_TARGET, A_ACTIVE, A_NO_REPLY = range(1, 11)


def u32(id_, v):
    return attr(id_, struct.pack(">I", v))


def string(id_, s):
    return attr(id_, s.encode() + b"\0")


def frame(type_, seq, peer, attrs, version=0):
    body = b"".join(attrs)
    return struct.pack(">BBHI", version, type_, seq, peer) + struct.pack(">I", 4 + len(body)) + body


def rec(client, data):
    return bytes([client]) + struct.pack(">H", len(data)) + data


def hangup(client):
    return bytes([0x40 | client])


# Ids as the fuzz harness hands them out: clients, then types and objects.
C0, C1, C2 = 0x400, 0x401, 0x402
ECHO_SIG = attr(A_SIGNATURE, bm_table("echo", [bm_i32("msg", 3)]))
ECHO_DATA = attr(A_DATA, bm_str("msg", "hi"))


def seeds_command_parser():
    texts = {
        "set_on": "DO 1",
        "set_off_timeout": "do 0 30",
        "status": "get dio status",
        "status_crlf": "GET  DIO\tSTATUS\r\n",
        "status_leading_space": " get dio status",
        "bad_value": "DO 2",
        "negative_timeout": "DO 1 -5",
        "huge_value": "DO 99999999999999999999 4294967296",
        "unknown": "hello there",
        "extra_words": "DO 1 10 extra words",
        "tabs": "do\t1\t\t60",
        "one_word": "DO",
    }
    for name, text in texts.items():
        write("command_parser", name, text)
    # 0xff, a length byte (4 + n % 61) and that many secret bytes, then the
    # text: the password "Tq7-Barn-42" (bytes - 0x21) in front of texts that
    # quote it in another case, inside a word and cut by the working copy.
    secret = bytes(c - 0x21 for c in b"Tq7-Barn-42")
    with_password = {
        "password_quoted": b"Tq7-Barn-42 TQ7-BARN-42 DO 1",
        "password_inside_value": b"Tq7-Barn-42 DO 5tq7-barn-42x",
        "password_cut": b"Tq7-Barn-42 DO " + b"5" * 245 + b"Tq7-Barn-42",
        "password_escapes": b"Tq7-Barn-42 \x1b[2J\xe2\x80\xa8tq7-barn-42\n 1",
    }
    for name, text in with_password.items():
        write("command_parser", name, b"\xff" + bytes([len(secret) - 4]) + secret + text)


def seeds_sms_file():
    def sms(sender, alphabet, body):
        head = b"From_SMSC: 4915200000\nSubject: GSM1\n"
        if alphabet is not None:
            head += b"Alphabet: " + alphabet + b"\n"
        return sender + head + b"Length: 4\n\n" + body
    intl = b"From: 4915112345678\nFrom_TOA: 91 international, ISDN/telephone\n"
    national = b"From: 015112345678\nFrom_TOA: A1 national, ISDN/telephone\n"
    files = {
        "iso_euro_greek": sms(intl, b"ISO", b"DO 1 \xa4 \x81\x85 \xe4"),
        "utf8": sms(intl, b"UTF-8", "DO 0 \u20ac \u0394".encode()),
        "ucs2_surrogates": sms(national, b"UCS2", "do 0 \u041f\u4f60\U0001F600".encode("utf-16-be")),
        "gsm_escape": sms(intl, b"GSM", b"\x00\x1b\x65\x1b\x2f"),
        "binary": sms(intl, b"binary", b"\x00\x01"),
        "no_alphabet_crlf": b"From: 4930\r\nFrom_TOA: 81 unknown\r\n\r\nget dio status",
        "smsd_error": b"Error: Cannot decode PDU\nFrom: \nAlphabet: ISO\n\nPDU ERROR",
        "no_empty_line": b"From: 4930\nAlphabet: ISO\nDO 1",
    }
    for name, data in files.items():
        write("sms_file", name, data)


def seeds_settings_file():
    files = {
        "numbers": "# on-call\n+4915112345678\n4930123456   # desk\n",
        "password": "+100\npassword Pump-4-Barn#x  \n",
        "open": "open\n",
        "commands_off": "Commands OFF\n+100\n",
        "contradiction": "open\n+100\n",
        "mistyped": "password=Pump-4-Barn\npasword x\n",
        "bom": "\ufeffpassword Pump-4-Barn\n",
        "would_be_number": "+1\t2\x0b3\n",
    }
    for name, text in files.items():
        write("settings_file", name, text)


def seeds_options():
    def args(mode, *argv):
        return bytes([mode]) + b"\0".join(a.encode() for a in argv)

    write("options", "daemon_help", args(0, "-h"))
    write("options", "daemon_path", args(0, "-p", "/etc/wrenlink.conf"))
    write("options", "daemon_path_eq_extra", args(0, "--path=/tmp/x", "extra"))
    write("options", "daemon_unknown", args(0, "--bogus"))
    write("options", "daemon_missing_value", args(0, "-p"))
    write("options", "full_mixed", args(1, "-vvq", "--no-verbose", "-n", "42", "file", "--", "-x"))
    write("options", "full_values", args(1, "--num=0x7fffffff", "--real=1e3", "-sabc", "--bit", "--no-bit"))
    write("options", "full_stop", args(3, "file", "-v"))
    write("options", "full_argc_past_null", args(5, "-a", "--act"))
    write("options", "full_reject", args(1, "-r", "x"))
    write("options", "full_range", args(1, "--number=99999999999"))
    write("options", "full_help_cluster", args(1, "-vh"))


def seeds_spooler():
    cases = {
        "one": "+4917612345678\0DO 1 OK",
        "three": "+491,+492, +493\0Output set",
        "leading_empty": " ,123\0x",
        "commas": ",,123,,\0msg",
        "line_break": "123\r\n456,789\0x",
        "spaces_only": "   \0empty recipient",
        "tab_trailing": "\t123 ,456 \0a\nb",
        "empty_text": "123\0",
    }
    for name, data in cases.items():
        write("spooler", name, data)
    write("spooler", "long_list", ",".join(str(10**9 + i) for i in range(120)) + "\0long")
    write("spooler", "list_of_1023", ",".join(str(10**9 + i) for i in range(93)) + "5\0whole")
    write("spooler", "escapes", "12\x1b[2J,\u2028" + "3\\4\0x")


def seeds_blobmsg():
    # The worked encodings of the bus library (container header, then attribute).
    write("blobmsg", "string", container([bm_str("msg", "hello")]))
    write("blobmsg", "u32", container([bm_i32("a", 7)]))
    write("blobmsg", "u8", container([bm(7, "bool", b"\x01")]))
    write("blobmsg", "u16", container([bm(6, "x", b"\x12\x34")]))
    write("blobmsg", "u64", container([bm(4, "x", bytes(range(1, 9)))]))
    write("blobmsg", "double", container([bm(8, "x", struct.pack(">d", 1.0))]))
    write("blobmsg", "null_field", container([bm(0, "n", b"")]))
    write("blobmsg", "table", container([bm_table("t", [bm_i32("x", 1)])]))
    write("blobmsg", "array", container([bm_array("l", [bm_i32("", 1), bm_str("", "s")])]))
    write("blobmsg", "empty_table", container([bm_table("e", [])]))
    write("blobmsg", "sms_request", container([bm_str("msg", "DO 1 30"), bm_str("number", "+4917612345678")]))
    # A message body: INVOKE of "echo" with {msg:"hi"}, and ADD_OBJECT's signature.
    write("blobmsg", "invoke_body", container([u32(A_OBJID, 0xA8FBDDAB), string(A_METHOD, "echo"), ECHO_DATA]))
    write("blobmsg", "add_object_body", container([string(A_OBJPATH, "test"), ECHO_SIG]))
    write("blobmsg", "nested", container([bm_table("a", [bm_array("b", [bm_table("", [bm_str("c", "d")])])])]))


def seeds_json():
    docs = {
        "msg": '{"msg":"hello"}',
        "sms": '{"msg":"DO 1 30","number":"+4917612345678"}',
        "types": '{"a":7,"b":-1,"big":12345678901,"t":{"x":1},"l":[1,"s",true,null,1.5]}',
        "empty": "{}",
        "not_object": "[1,2]",
        "escapes": '{"s":"\\u0001\\n\\t\\"x\\\\/\\u00e9"}',
        "double": '{"d":1e300,"e":-0.5,"f":3.14159}',
        "nested_empty": '{"e":{},"f":[],"g":[[{}]]}',
        "duplicate": '{"msg":"x","msg":"y"}',
    }
    for name, text in docs.items():
        write("json", name, text)


def seeds_blob_build():
    # Programs of building calls (format at the top of fuzz_blob_build.cc).
    def name(n):
        return bytes([len(n)]) + n.encode()

    def text_buffer(n, maxlen, full, written, grow, text, more=0):
        extra = bytes([more]) if grow else b""
        return (b"\x01" + name(n) + struct.pack(">H", maxlen) + bytes([full]) + struct.pack(">H", written)
                + bytes([grow]) + extra + text.encode())

    def string(n, v):
        return b"\x00" + name(n) + bytes([len(v)]) + v.encode()

    write("blob_build", "text_buffer_full", b"\x00" + text_buffer("s", 4, 1, 0, 0, "abcd"))
    # 4 + 4 + 4 + 244: the NUL is the first byte past the first 256-byte block.
    write("blob_build", "text_buffer_block_end", b"\x00" + text_buffer("s", 244, 1, 0, 0, "x" * 244))
    write("blob_build", "text_buffer_grown", b"\x00" + text_buffer("g", 2, 1, 0, 1, "y" * 70, more=17))
    write("blob_build", "reserve_then_fill",
          b"\x00" + b"\x02\x00" + struct.pack(">H", 5) + b"hello" + b"\x02\x03" + struct.pack(">H", 3) + b"ab\x00"
          + b"\x09" + name("z") + struct.pack(">H", 4))
    write("blob_build", "nested",
          b"\x00" + b"\x05" + name("t") + b"\x03\x02" + name("n") + struct.pack(">q", -7)
          + b"\x06" + name("l") + string("", "a") + b"\x04" + name("") + struct.pack(">d", 2.5)
          + b"\x07\x07" + b"\x08" + name("p") + b"\x03x\"y")
    write("blob_build", "array_head", b"\x02" + string("", "a") + b"\x03\x00" + name("") + bytes(8))
    write("blob_build", "integers",
          b"\x01" + b"".join(b"\x03" + bytes([w]) + name("i") + struct.pack(">Q", 0x8000000000000001)
                             for w in range(4)))


def stall(client):
    return bytes([0x20 | client])


def seeds_ubusd():
    write("ubusd", "ping", rec(0, frame(PING, 1, 0, [])))
    write("ubusd", "ping_version1", rec(1, frame(PING, 7, 0, [string(A_OBJPATH, "x")], version=1)))
    write("ubusd", "lookups", rec(0, frame(LOOKUP, 1, 0, []) + frame(LOOKUP, 2, 0, [string(A_OBJPATH, "test")])
                                  + frame(LOOKUP, 3, 0, [string(A_OBJPATH, "")])
                                  + frame(LOOKUP, 4, 0, [string(A_OBJPATH, "te*")])))
    add = frame(ADD_OBJECT, 1, 0, [string(A_OBJPATH, "test"), ECHO_SIG])
    # Type 0x403, object 0x404.
    call = (rec(0, add)
            + rec(1, frame(LOOKUP, 1, 0, [string(A_OBJPATH, "test")]))
            + rec(1, frame(INVOKE, 2, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "echo"), ECHO_DATA]))
            + rec(0, frame(DATA, 2, C1, [u32(A_OBJID, 0x404), ECHO_DATA]))
            + rec(0, frame(STATUS, 2, C1, [u32(A_STATUS, 0), u32(A_OBJID, 0x404)]))
            + rec(2, frame(INVOKE, 1, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "echo"), ECHO_DATA]))
            + rec(2, frame(LOOKUP, 2, 0, []))
            + rec(0, frame(REMOVE_OBJECT, 3, 0, [u32(A_OBJID, 0x404)])))
    write("ubusd", "register_call_remove", call)
    write("ubusd", "second_object_same_type",
          rec(0, add + frame(ADD_OBJECT, 2, 0, [string(A_OBJPATH, "test.two"), u32(A_OBJTYPE, 0x403)]))
          + rec(1, frame(ADD_OBJECT, 1, 0, [string(A_OBJPATH, "other"), u32(A_OBJTYPE, 0x403)]))
          + hangup(0) + rec(1, frame(LOOKUP, 2, 0, [])))
    write("ubusd", "anonymous_object",
          rec(2, frame(ADD_OBJECT, 1, 0, [])) + rec(2, frame(REMOVE_OBJECT, 2, 0, [u32(A_OBJID, 0x403)])))
    write("ubusd", "invalid_length", rec(0, struct.pack(">BBHI", 0, PING, 1, 0) + struct.pack(">I", 0xFFFFFF)))
    write("ubusd", "other_commands",
          rec(0, frame(42, 1, 0, []) + frame(SUBSCRIBE, 2, 0, [u32(A_OBJID, 1)])
              + frame(NOTIFY, 3, 0, [u32(A_OBJID, 1), string(A_METHOD, "x"), attr(A_NO_REPLY, b"\x01")])
              + frame(NOTIFY, 4, 0, [u32(A_OBJID, 1), string(A_METHOD, "x")])
              + frame(INVOKE, 5, 1, [u32(A_OBJID, 1), string(A_METHOD, "x")])))
    # Events: client 0's listener 0x403 for everything, client 2's (0x404)
    # for what its ACL allows; client 1 sends, then the listener goes.
    events_call = lambda seq, method, fields: frame(INVOKE, seq, 1, [u32(A_OBJID, 1), string(A_METHOD, method),
                                                                    attr(A_DATA, b"".join(fields))])
    write("ubusd", "events",
          rec(0, frame(ADD_OBJECT, 1, 0, []) + events_call(2, "register", [bm_i32("object", 0x403), bm_str("pattern", "*")]))
          + rec(2, frame(ADD_OBJECT, 1, 0, []) + events_call(2, "register", [bm_i32("object", 0x404), bm_str("pattern", "ev.*")])
                + events_call(3, "register", [bm_i32("object", 0x404), bm_str("pattern", "*")]))
          + rec(1, events_call(1, "send", [bm_str("id", "ev.x"), bm_table("data", [bm_i32("n", 1)])])
                + events_call(2, "send", [bm_str("id", "ubus.x"), bm_table("data", [])])
                + frame(ADD_OBJECT, 3, 0, [string(A_OBJPATH, "test"), ECHO_SIG]))
          + hangup(0) + rec(1, frame(REMOVE_OBJECT, 4, 0, [u32(A_OBJID, 0x406)])))
    # Subscriptions: target "test" 0x404 (type 0x403) of client 0, subscriber
    # 0x405 of client 1 and 0x406 of client 2; notify with and without
    # replies, an answer, then the target goes.
    write("ubusd", "subscribe_notify",
          rec(0, add) + rec(1, frame(ADD_OBJECT, 1, 0, []) + frame(SUBSCRIBE, 2, 0, [u32(A_OBJID, 0x405), u32(A_TARGET, 0x404)]))
          + rec(2, frame(ADD_OBJECT, 1, 0, []) + frame(SUBSCRIBE, 2, 0, [u32(A_OBJID, 0x406), u32(A_TARGET, 0x404)]))
          + rec(0, frame(NOTIFY, 2, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "n"), attr(A_DATA, bm_str("k", "v"))])
                + frame(NOTIFY, 3, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "n"), attr(A_NO_REPLY, b"\x01")]))
          + rec(1, frame(STATUS, 2, C0, [u32(A_STATUS, 0), u32(A_OBJID, 0x405)])
                + frame(UNSUBSCRIBE, 3, 0, [u32(A_OBJID, 0x405), u32(A_TARGET, 0x404)]))
          + rec(0, frame(REMOVE_OBJECT, 4, 0, [u32(A_OBJID, 0x404)])))
    monitor_call = lambda seq, method: frame(INVOKE, seq, 3, [u32(A_OBJID, 3), string(A_METHOD, method),
                                                              attr(A_DATA, u32(A_OBJID, 3) + string(A_METHOD, method))])
    write("ubusd", "monitor",
          rec(0, monitor_call(1, "add")) + rec(2, monitor_call(1, "add")) + rec(1, frame(PING, 1, 0, []) + add)
          + rec(0, monitor_call(2, "remove")) + rec(0, monitor_call(3, "add")) + hangup(0) + rec(1, frame(PING, 2, 0, [])))
    split = frame(ADD_OBJECT, 1, 0, [string(A_OBJPATH, "split"), ECHO_SIG])
    write("ubusd", "split_frame", rec(0, split[:5]) + rec(0, split[5:]) + rec(1, frame(LOOKUP, 1, 0, [])))
    # A listing longer than a queue, for a client that stops reading: 40
    # objects of one 60 KiB signature; client 1 stalls, lists, lists again,
    # then reads; client 2 (bounded) lists what it may see meanwhile.
    big_sig = attr(A_SIGNATURE, bm_table("m" * 60000, []))
    objects = rec(0, frame(ADD_OBJECT, 1, 0, [string(A_OBJPATH, "test"), big_sig]))
    for i in range(39):
        objects += rec(0, frame(ADD_OBJECT, 2 + i, 0, [string(A_OBJPATH, "split.%02d" % i), u32(A_OBJTYPE, 0x403)]))
    write("ubusd", "paced_listing",
          objects + stall(1) + rec(1, frame(LOOKUP, 1, 0, []) + frame(LOOKUP, 2, 0, [string(A_OBJPATH, "split*")])
                                   + frame(PING, 3, 0, []))
          + rec(2, frame(LOOKUP, 1, 0, [])) + stall(1) + rec(1, frame(PING, 4, 0, [])))
    # A fan-out longer than a turn's work: 2500 subscriptions of client 1's
    # 0x405 to client 0's "test" 0x404, then notifications with and without
    # replies, and the subscriber goes in the middle of one.
    subscribe = frame(SUBSCRIBE, 2, 0, [u32(A_OBJID, 0x405), u32(A_TARGET, 0x404)])
    write("ubusd", "long_fanout",
          rec(0, add) + rec(1, frame(ADD_OBJECT, 1, 0, []) + subscribe * 1200) + rec(1, subscribe * 1300)
          + rec(0, frame(NOTIFY, 2, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "n"), attr(A_NO_REPLY, b"\x01")])
                + frame(NOTIFY, 3, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "n")]) + frame(PING, 4, 0, []))
          + stall(1) + rec(0, frame(NOTIFY, 5, 0x404, [u32(A_OBJID, 0x404), string(A_METHOD, "n")]))
          + hangup(1) + rec(0, frame(PING, 6, 0, [])))
    # Partial input: the bounded client begins a message longer than its
    # bound (the bus closes it), a root client one of 200 KiB.
    head = lambda n: struct.pack(">BBHII", 0, PING, 1, 0, n)
    write("ubusd", "partial_over_bound", rec(2, head(40000) + bytes(100)) + rec(0, head(200000) + bytes(1000))
          + rec(1, frame(PING, 1, 0, [])))


def seeds_acl():
    docs = {
        "smsd": '{ "user": "smsd", "access": { "ubus_dio_obj": { "methods": [ "ubus_dio_method" ] } } }',
        "group_prefix": '{"group":"ops","access":{"network.*":{"methods":["*"]},"*":{"tags":["x"]}},'
                        '"publish":["ops.*","ops"]}',
        "every_key": '{"user":"u","group":"g","access":{"a":{"methods":["m",7,"*"],"acl":{"x":1}}},'
                     '"publish":["p"],"subscribe":["s"],"listen":["l.*"],"send":["e"],"inherit":["o"]}',
        "wrong_types": '{"user":1,"group":["g"],"access":["a"],"publish":{"p":1}}',
        "no_principal": '{"access":{"a":{"methods":["*"]}}}',
        "trailing": '{"user":"u"} {"user":"v"}',
        "deep": '{"user":"u","x":' + "[" * 40 + "]" * 40 + "}",
    }
    for name, text in docs.items():
        write("acl", name, text)


# VICI: sablewatch's reader of charon's socket ------------------------------
def vici_kv(k, v):
    return b"\x03" + bytes([len(k)]) + k.encode() + struct.pack(">H", len(v)) + v.encode()


def vici_section(name, body):
    return b"\x01" + bytes([len(name)]) + name.encode() + body + b"\x02"


def vici_list(name, items):
    out = b"\x04" + bytes([len(name)]) + name.encode()
    for i in items:
        out += b"\x05" + struct.pack(">H", len(i)) + i.encode()
    return out + b"\x06"


def vici_packet(type_, name, message=b""):
    body = bytes([type_])
    if type_ in (0, 3, 4, 7):
        body += bytes([len(name)]) + name.encode()
    body += message
    return struct.pack(">I", len(body)) + body


def seeds_vici():
    ike = b"".join(vici_kv(k, v) for k, v in [
        ("uniqueid", "1"), ("version", "2"), ("state", "ESTABLISHED"), ("local-host", "192.0.2.1"),
        ("local-port", "4500"), ("remote-host", "192.0.2.2"), ("initiator", "yes"),
        ("established", "14"), ("rekey-time", "13161")])
    child = b"".join(vici_kv(k, v) for k, v in [
        ("name", "net"), ("uniqueid", "1"), ("reqid", "1"), ("state", "INSTALLED"), ("bytes-in", "0"),
        ("packets-out", "5")]) + vici_list("local-ts", ["10.1.0.0/24"]) + vici_list("remote-ts", ["10.2.0.0/24"])
    list_sa = vici_section("site", ike + vici_section("child-sas", vici_section("net-1", child)))
    write("vici", "list_sas_session",
          vici_packet(5, "") + vici_packet(7, "list-sa", list_sa) + vici_packet(1, ""))
    write("vici", "ike_updown_up", vici_packet(7, "ike-updown", vici_kv("up", "yes") + vici_section("site", ike)))
    write("vici", "child_rekey", vici_packet(7, "child-rekey", vici_section(
        "site", ike + vici_section("child-sas", vici_section(
            "net", vici_section("old", child) + vici_section("new", child))))))
    auth = vici_kv("id", "left.example") + vici_kv("class", "pre-shared key") + vici_list("groups", [])
    write("vici", "list_conn", vici_packet(7, "list-conn", vici_section("site", vici_list(
        "local_addrs", ["192.0.2.1"]) + vici_kv("version", "IKEv2") + vici_section("local-1", auth) +
        vici_section("remote-1", auth) + vici_section("children", vici_section("net", vici_kv("mode", "TUNNEL"))))))
    write("vici", "version_response", bytes.fromhex(
        "0000005d0103066461656d6f6e0006636861726f6e030776657273696f6e0005352e392e3803077379736e616d650005"
        "4c696e757803077265"
        "6c65617365001036" "2e31382e34342d66632d7632383336" "03076d616368696e65000678" "38365f3634"))
    write("vici", "deep", vici_packet(1, "", b"\x01\x01s" * 12 + b"\x02" * 12))
    write("vici", "over_limit", struct.pack(">I", 524289) + b"\x01")
    write("vici", "message_only", list_sa)


def mb_frame(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def seeds_modbus_frame():
    # First byte: the read size minus one (mod 64); then a client's stream.
    reads = b"".join(mb_frame(i + 1, 1, p) for i, p in enumerate([
        bytes.fromhex("0100000001"), bytes.fromhex("0200000001"), bytes.fromhex("0300000002"),
        bytes.fromhex("040000000c")]))
    write("modbus_frame", "reads_pipelined", b"\x00" + reads)
    write("modbus_frame", "reads_split_in_threes", b"\x02" + reads)
    writes = b"".join(mb_frame(i + 1, 255, p) for i, p in enumerate([
        bytes.fromhex("050000ff00"), bytes.fromhex("0600010030"), bytes.fromhex("0f0000000101 01"),
        bytes.fromhex("100000000204 0000 001e".replace(" ", ""))]))
    write("modbus_frame", "writes", b"\x3f" + writes)
    write("modbus_frame", "device_id", b"\x07" + mb_frame(9, 0, bytes.fromhex("2b0e0100")) +
          mb_frame(10, 1, bytes.fromhex("2b0e0402")))
    write("modbus_frame", "exceptions", b"\x05" + mb_frame(1, 1, bytes.fromhex("0100000000")) +
          mb_frame(2, 1, bytes.fromhex("07")) + mb_frame(3, 1, bytes.fromhex("05000000ff")))
    write("modbus_frame", "not_modbus", b"\x01" + mb_frame(1, 1, bytes.fromhex("0100000001")) +
          b"GET / HTTP/1.1\r\n\r\n")
    write("modbus_settings", "every_setting",
          "# SCADA\nlisten ::\nport 1502\nunit_id 7\nwrites on\nallow 10.0.0.0/8 fd00::/8\n"
          "max_connections 4\nidle_timeout 30\n")
    write("modbus_settings", "refused", "port 502\nwrites maybe\n")
    write("modbus_frame", "half_frame", b"\x00" + mb_frame(1, 1, bytes.fromhex("0100000001"))[:9])


def main():
    seeds_command_parser()
    seeds_sms_file()
    seeds_settings_file()
    seeds_options()
    seeds_spooler()
    seeds_blobmsg()
    seeds_json()
    seeds_blob_build()
    seeds_ubusd()
    seeds_acl()
    seeds_vici()
    seeds_modbus_frame()
    return 0


if __name__ == "__main__":
    sys.exit(main())
