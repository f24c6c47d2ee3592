// JSON to blobmsg typing, and the JSON text the command-line client prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "blob_bytes.h"
#include "c_headers.h"

namespace {

// Builds blobmsg buffers and pins both directions of conversion: JSON text to exact attribute
// bytes, and a buffer to the JSON text printed for it. Buf owns a zeroed blob_buf, initialised on
// construction and freed at scope exit. The format calls return malloc'd text, which pretty and
// compact pass through take so that tests compare plain strings. Containers are built by handing
// the cookie of an open call to the matching close call, innermost first. The string-buffer tests
// fill text in place and need a fixed order: allocate, optionally realloc, write the text with its
// NUL, then blobmsg_add_string_buffer.
struct Buf {
  struct blob_buf b = {};
  Buf() { blob_buf_init(&b, 0); }
  // Pass a Buf by reference: the implicit copy would share the heap block, and two destructors
  // would free it.
  ~Buf() { blob_buf_free(&b); }
};

// Takes ownership of a malloc'd result; "(null)" for NULL.
std::string take(char *text) {
  // Constructing a std::string from a null pointer is undefined, so a refused format becomes text
  // that a test can compare.
  if (!text) return "(null)";
  std::string s(text);
  free(text);
  return s;
}

// The true argument prints attr as a container in its own brackets; 0 is the starting indent
// level.
std::string pretty(struct blob_attr *attr) { return take(blobmsg_format_json_indent(attr, true, 0)); }

std::string compact(struct blob_attr *attr) { return take(blobmsg_format_json(attr, true)); }

TEST(Headers, UsableFromC) { EXPECT_EQ(c_headers_roundtrip(), 47); }

// An integer becomes INT32 (id 5) while it fits 32 signed bits and INT64 (id 4) beyond that:
// 2147483647 takes 4 value bytes, 2147483648 takes 8. A number written with a fraction becomes
// DOUBLE (id 8) even when it is whole, as 1.0 shows, and null becomes UNSPEC (id 0) with no value
// bytes.
TEST(JsonToBlobmsg, TypesFollowTheValues) {
  struct Case {
    const char *json;
    // In a header word the top bit marks an attribute with a name header, the next 7 bits are the
    // id and the low 24 the length, header included. For {"s":"hi"}, 8300000b is id 3 and length
    // 11: 4 for the header, 4 for the name part (two length bytes, "s", NUL) and 3 for "hi" with
    // its NUL. The attribute's own length leaves out its pad byte, but the container's 0x10 = 4 +
    // 12 counts it.
    const char *bytes;  // the whole buffer, container header first
  } cases[] = {
      {R"({"n":7})", "00000010 8500000c 00016e00 00000007"},
      {R"({"n":-2147483648})", "00000010 8500000c 00016e00 80000000"},
      {R"({"n":2147483647})", "00000010 8500000c 00016e00 7fffffff"},
      {R"({"n":2147483648})", "00000014 84000010 00016e00 00000000 80000000"},
      {R"({"n":-2147483649})", "00000014 84000010 00016e00 ffffffff 7fffffff"},
      {R"({"b":true})", "00000010 87000009 00016200 01000000"},
      {R"({"b":false})", "00000010 87000009 00016200 00000000"},
      {R"({"d":1.0})", "00000014 88000010 00016400 3ff00000 00000000"},
      {R"({"z":null})", "0000000c 80000008 00017a00"},
      {R"({"s":"hi"})", "00000010 8300000b 00017300 68690000"},
      {R"({"e":{}})", "0000000c 82000008 00016500"},
      {R"({"l":[1,"s"]})", "00000024 81000020 00016c00 8500000c 00000000 00000001 8300000a 00000000 73000000"},
      {R"({"t":{"x":1}})", "00000018 82000014 00017400 8500000c 00017800 00000001"},
      // json-c keeps the last of duplicate keys.
      {R"({"m":"x","m":"y"})", "00000010 8300000a 00016d00 79000000"},
      {R"({})", "00000004"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Buf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, c.json));
    EXPECT_EQ(hex_of(buf.b), c.bytes);
  }
}

// Covers valid JSON of the wrong kind as well as text that does not parse; the caller sees false
// for both.
TEST(JsonToBlobmsg, TopLevelMustBeAnObject) {
  for (const char *json : {"[1,2]", "\"s\"", "7", "null", "{", "", "{\"a\":}"}) {
    SCOPED_TRACE(json);
    Buf buf;
    EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, json));
  }
}

TEST(JsonToBlobmsg, ElementAndObjectAddToTheOpenContainer) {
  Buf buf;
  // The test keeps its reference to obj: the same object is added twice and released once, after
  // its last use.
  json_object *obj = json_tokener_parse(R"({"a":1})");
  void *t = blobmsg_open_table(&buf.b, "t");
  // Adds the members of obj straight into the open table, whereas blobmsg_add_json_element wraps
  // them in a new named attribute.
  EXPECT_TRUE(blobmsg_add_object(&buf.b, obj));
  blobmsg_close_table(&buf.b, t);
  EXPECT_TRUE(blobmsg_add_json_element(&buf.b, "again", obj));
  // A null json_object pointer is how json-c represents JSON null, so this is a value and not an
  // error.
  EXPECT_TRUE(blobmsg_add_json_element(&buf.b, "nothing", nullptr));
  json_object_put(obj);
  EXPECT_EQ(compact(buf.b.head), R"({"t":{"a":1},"again":{"a":1},"nothing":null})");
}

TEST(JsonFormat, PrettyLayoutOfTheClient) {
  Buf buf;
  blobmsg_add_string(&buf.b, "msg", "hi");
  // Integers print as signed, so the largest unsigned 32-bit value comes out as -1.
  blobmsg_add_u32(&buf.b, "n", 4294967295u);
  // A nonzero INT8 prints as true; the 5 itself does not show in the text.
  blobmsg_add_u8(&buf.b, "flag", 5);
  void *t = blobmsg_open_table(&buf.b, "t");
  blobmsg_add_u32(&buf.b, "x", 1);
  void *l = blobmsg_open_array(&buf.b, "l");
  blobmsg_add_u32(&buf.b, nullptr, 1);
  blobmsg_add_string(&buf.b, nullptr, "s");
  blobmsg_close_array(&buf.b, l);
  blobmsg_close_table(&buf.b, t);
  // Opened and closed at once, so the table has no children. The pretty form still gives an empty
  // container a line holding only the child indent; the compact form prints {}.
  blobmsg_close_table(&buf.b, blobmsg_open_table(&buf.b, "e"));
  blobmsg_close_array(&buf.b, blobmsg_open_array(&buf.b, "a"));
  blobmsg_add_double(&buf.b, "d", 3.14159);
  blobmsg_add_field(&buf.b, BLOBMSG_TYPE_UNSPEC, "z", nullptr, 0);

  EXPECT_EQ(pretty(buf.b.head),
            "{\n"
            "\t\"msg\": \"hi\",\n"
            "\t\"n\": -1,\n"
            "\t\"flag\": true,\n"
            "\t\"t\": {\n"
            "\t\t\"x\": 1,\n"
            "\t\t\"l\": [\n"
            "\t\t\t1,\n"
            "\t\t\t\"s\"\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"e\": {\n"
            "\t\t\n"
            "\t},\n"
            "\t\"a\": [\n"
            "\t\t\n"
            "\t],\n"
            "\t\"d\": 3.141590,\n"
            "\t\"z\": null\n"
            "}");
  EXPECT_EQ(compact(buf.b.head), R"({"msg":"hi","n":-1,"flag":true,"t":{"x":1,"l":[1,"s"]},"e":{},"a":[],)"
                                 R"("d":3.141590,"z":null})");
}

TEST(JsonFormat, EmptyMessage) {
  Buf buf;
  EXPECT_EQ(pretty(buf.b.head), "{\n\t\n}");
  EXPECT_EQ(compact(buf.b.head), "{}");
}

// The level applies to the lines after the opening brace: with 2, the field gets three tabs and
// the closing brace two. The brace itself is not indented, as the caller has already placed it.
TEST(JsonFormat, IndentStartsDeeper) {
  Buf buf;
  blobmsg_add_u32(&buf.b, "a", 1);
  EXPECT_EQ(take(blobmsg_format_json_indent(buf.b.head, true, 2)), "{\n\t\t\t\"a\": 1\n\t\t}");
}

TEST(JsonFormat, Numbers) {
  struct Case {
    void (*add)(struct blob_buf *);
    // Null where the test checks only the length of the text.
    const char *text;
  } cases[] = {
      {[](blob_buf *b) { blobmsg_add_u8(b, "v", 0); }, R"({"v":false})"},
      {[](blob_buf *b) { blobmsg_add_u8(b, "v", 255); }, R"({"v":true})"},
      {[](blob_buf *b) { blobmsg_add_u16(b, "v", 0xffff); }, R"({"v":-1})"},
      {[](blob_buf *b) { blobmsg_add_u16(b, "v", 300); }, R"({"v":300})"},
      {[](blob_buf *b) { blobmsg_add_u32(b, "v", 0x80000000u); }, R"({"v":-2147483648})"},
      {[](blob_buf *b) { blobmsg_add_u64(b, "v", ~0ull); }, R"({"v":-1})"},
      {[](blob_buf *b) { blobmsg_add_u64(b, "v", 5000000000ull); }, R"({"v":5000000000})"},
      {[](blob_buf *b) { blobmsg_add_double(b, "v", 1e20); }, R"({"v":100000000000000000000.000000})"},
      {[](blob_buf *b) { blobmsg_add_double(b, "v", -0.5); }, R"({"v":-0.500000})"},
      {[](blob_buf *b) { blobmsg_add_double(b, "v", 1e300); }, nullptr},
  };
  for (const auto &c : cases) {
    Buf buf;
    c.add(&buf.b);
    std::string text = compact(buf.b.head);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    } else {
      // %lf of 1e300: 301 digits and the fraction, not cut short.
      EXPECT_EQ(text.size(), std::string(R"({"v":)").size() + 301 + 7 + 1);
    }
  }
}

TEST(JsonFormat, StringEscapes) {
  Buf buf;
  const char raw[] = "q\"b\\n\nt\tr\rb\bc\x01\x1f\f/\x7f\xc3\xa9";
  blobmsg_add_string(&buf.b, "k\"\n", raw);
  EXPECT_EQ(compact(buf.b.head), "{\"k\\\"\\n\":\"q\\\"b\\\\n\\nt\\tr\\rb\\bc\\u0001\\u001f\\u000c/\x7f\xc3\xa9\"}");
}

TEST(JsonFormat, OnlyABlobmsgArrayIsAnArray) {
  // A plain container is an object whatever its id, so a buffer started
  // with the ARRAY id prints its elements as (empty-named) fields.
  struct Case {
    const char *what;
    int init_id;
    bool open_array;  // the elements in an ARRAY attribute instead
    const char *text;
    const char *indented;
  } cases[] = {
      {"plain head with the ARRAY id", BLOBMSG_TYPE_ARRAY, false, R"({"":1,"":"s"})",
       "{\n\t\"\": 1,\n\t\"\": \"s\"\n}"},
      {"plain head with the TABLE id", BLOBMSG_TYPE_TABLE, false, R"({"":1,"":"s"})",
       "{\n\t\"\": 1,\n\t\"\": \"s\"\n}"},
      {"blobmsg ARRAY attribute", 0, true, R"([1,"s"])", "[\n\t1,\n\t\"s\"\n]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct blob_buf b = {};
    blob_buf_init(&b, c.init_id);
    // The cookie stays null for a plain head, and that is what later decides whether there is an
    // array to close.
    void *cookie = c.open_array ? blobmsg_open_array(&b, "l") : nullptr;
    blobmsg_add_u32(&b, nullptr, 1);
    blobmsg_add_string(&b, nullptr, "s");
    if (cookie) blobmsg_close_array(&b, cookie);
    // With open_array the list is the first child of the head; otherwise the head itself is
    // formatted.
    struct blob_attr *list = c.open_array ? static_cast<struct blob_attr *>(blob_data(b.head)) : b.head;
    EXPECT_EQ(compact(list), c.text);
    EXPECT_EQ(pretty(list), c.indented);
    blob_buf_free(&b);
  }
  // The issue's shape: one element in a head started as an array.
  struct blob_buf b = {};
  blob_buf_init(&b, BLOBMSG_TYPE_ARRAY);
  blobmsg_add_u32(&b, nullptr, 1);
  EXPECT_EQ(compact(b.head), R"({"":1})");
  blob_buf_free(&b);
}

TEST(BlobmsgStringBuffer, RoomForMaxlenCharactersAndTheNul) {
  // The caller may write maxlen characters and then the NUL.
  struct Case {
    const char *what;
    size_t before;  // length of a string added first
    // Excludes the NUL, for which the library has to find room by itself.
    unsigned int maxlen;
    unsigned int realloc_to;  // 0: no realloc
    size_t written;           // characters written, then a NUL
    const char *json;         // the whole buffer, or nullptr
  } cases[] = {
      {"4 of 4", 0, 4, 0, 4, R"({"s":"abcd","after":true})"},
      {"3 of 4", 0, 4, 0, 3, R"({"s":"abc","after":true})"},
      {"none of 0", 0, 0, 0, 0, R"({"s":"","after":true})"},
      {"1 of 1", 0, 1, 0, 1, R"({"s":"a","after":true})"},
      // 4 + 4 + 4 + 244 = 256: the NUL is the first byte past the first block.
      {"244 right after init", 0, 244, 0, 244, nullptr},
      {"243 right after init", 0, 243, 0, 243, nullptr},
      {"245 right after init", 0, 245, 0, 245, nullptr},
      {"247 right after init", 0, 247, 0, 247, nullptr},
      {"ending at a block after a string", 200, 28, 0, 28, nullptr},
      {"grown by realloc", 0, 2, 8, 8, R"({"s":"abcdefgh","after":true})"},
      {"realloc across a block", 0, 2, 300, 300, nullptr},
      {"realloc to a block's end", 0, 2, 244, 244, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Buf buf;
    std::string first(c.before, 'f');
    // The earlier string shifts where the tested one starts, so its end falls elsewhere in the
    // block.
    if (c.before) {
      ASSERT_EQ(blobmsg_add_string(&buf.b, "f", first.c_str()), 0);
    }
    auto *text = static_cast<char *>(blobmsg_alloc_string_buffer(&buf.b, "s", c.maxlen));
    ASSERT_NE(text, nullptr);
    if (c.realloc_to) {
      // Two bytes fit because the rows that realloc start with a maxlen of 2.
      std::memcpy(text, "ab", 2);
      // Growing may move the block, so the old pointer is replaced and the two bytes written
      // before must still be there.
      text = static_cast<char *>(blobmsg_realloc_string_buffer(&buf.b, c.realloc_to));
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text, 2), "ab");
    }
    std::string want;
    // A repeating alphabet makes a shifted or overwritten byte visible in the later comparison.
    for (size_t i = 0; i < c.written; i++) want += static_cast<char>('a' + i % 26);
    // Checked without the sanitizer too: the NUL lies inside the buffer.
    ASSERT_LT(text + c.written, static_cast<char *>(buf.b.buf) + buf.b.buflen);
    std::memcpy(text, want.c_str(), c.written + 1);
    // Closes the attribute at the length of the text found in it, not at maxlen, so the NUL must
    // be written first. "3 of 4" ends with a value of 4 bytes.
    blobmsg_add_string_buffer(&buf.b);
    // A field added behind the string shows that the next attribute starts where the finished one
    // ends and damages none of it.
    ASSERT_EQ(blobmsg_add_u8(&buf.b, "after", 1), 0);

    const struct blobmsg_policy p[2] = {{"s", BLOBMSG_TYPE_STRING}, {"after", BLOBMSG_TYPE_INT8}};
    struct blob_attr *tb[2];
    ASSERT_EQ(blobmsg_parse(p, 2, tb, blob_data(buf.b.head), blob_len(buf.b.head)), 0);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_EQ(std::string(blobmsg_get_string(tb[0])), want);
    EXPECT_EQ(blobmsg_data_len(tb[0]), c.written + 1);
    EXPECT_NE(tb[1], nullptr);
    if (c.json) {
      EXPECT_EQ(compact(buf.b.head), c.json);
    }
  }
}

TEST(BlobmsgStringBuffer, PrintfFillsTheRoomExactly) {
  // blobmsg_printf asks for exactly the formatted length.
  for (size_t n : {0, 1, 3, 4, 243, 244, 245, 1000}) {
    SCOPED_TRACE(n);
    Buf buf;
    std::string s(n, 'p');
    // The return value leaves out the NUL, as with printf.
    ASSERT_EQ(blobmsg_printf(&buf.b, "s", "%s", s.c_str()), static_cast<int>(n));
    EXPECT_EQ(compact(buf.b.head), R"({"s":")" + s + R"("})");
  }
}

TEST(JsonFormat, SingleValues) {
  Buf buf;
  blobmsg_add_string(&buf.b, "m", "v");
  // attr points into the buffer and is used again after the table is added. That holds while this
  // short message stays within its first block; a growing buffer could move.
  auto *attr = static_cast<struct blob_attr *>(blob_data(buf.b.head));
  // With false the attribute prints as a bare field, name and value without braces.
  EXPECT_EQ(take(blobmsg_format_json(attr, false)), R"("m":"v")");
  EXPECT_EQ(take(blobmsg_format_json_value(attr)), R"("v")");
  void *t = blobmsg_open_table(&buf.b, "t");
  blobmsg_add_u8(&buf.b, "x", 1);
  blobmsg_close_table(&buf.b, t);
  // Steps from "m" to the table, which is its next sibling.
  attr = blob_next(attr);
  EXPECT_EQ(take(blobmsg_format_json(attr, true)), R"({"x":true})");
  EXPECT_EQ(take(blobmsg_format_json_value_indent(attr, 0)), "{\n\t\"x\": true\n}");
}

TEST(JsonFormat, PlainDataAttributeOfAMessage) {
  // A reply's DATA attribute: plain id 7 holding blobmsg children.
  Buf src;
  blobmsg_add_u32(&src.b, "a", 7);
  struct blob_buf msg = {};
  blob_buf_init(&msg, 0);
  // Only the children are copied, without the head of src, under a new header that has no name
  // part.
  blob_put(&msg, 7, blob_data(src.b.head), static_cast<unsigned int>(blob_len(src.b.head)));
  auto *data = static_cast<struct blob_attr *>(blob_data(msg.head));
  EXPECT_EQ(pretty(data), "{\n\t\"a\": 7\n}");
  blob_buf_free(&msg);
}

TEST(JsonFormat, CallbackReplacesValues) {
  Buf buf;
  blobmsg_add_u32(&buf.b, "a", 1);
  blobmsg_add_string(&buf.b, "b", "x");
  // Returned text replaces the value as it stands, so it brings its own quotes; null keeps the
  // normal formatting. State travels through priv because only a lambda without captures converts
  // to a C function pointer.
  auto cb = [](void *priv, struct blob_attr *attr) -> const char * {
    ++*static_cast<int *>(priv);
    return blobmsg_type(attr) == BLOBMSG_TYPE_INT32 ? "\"hidden\"" : nullptr;
  };
  int calls = 0;
  // The -1 asks for the compact layout. The callback runs for the two fields and not for the head,
  // hence two calls.
  EXPECT_EQ(take(blobmsg_format_json_with_cb(buf.b.head, true, cb, &calls, -1)), R"({"a":"hidden","b":"x"})");
  EXPECT_EQ(calls, 2);
}

TEST(JsonFormat, MalformedInputStaysInBounds) {
  // A valid child, then one whose STRING lacks its NUL: the list ends there.
  size_t len;
  // The outer length 0x1c is 28 = 4 + 12 + 12. The second child has length 10 = 4 + 4 + 2, so its
  // value is just "hi" and the zeros behind it are padding, not a terminator.
  auto words = bytes_of("0000001c 8500000c 00016100 00000001 8300000a 00016200 68690000", &len);
  auto *attr = reinterpret_cast<struct blob_attr *>(words.data());
  EXPECT_EQ(compact(attr), R"({"a":1})");

  // Nesting beyond any sane depth is refused rather than recursed into.
  Buf deep;
  void *cookies[300];
  for (auto &c : cookies) c = blobmsg_open_array(&deep.b, nullptr);
  // Closing runs from the innermost array outwards, since closing an array adds its length to the
  // one around it.
  for (int i = 299; i >= 0; i--) blobmsg_close_array(&deep.b, cookies[i]);
  EXPECT_EQ(compact(deep.b.head), "(null)");

  Buf shallow;
  void *inner = blobmsg_open_array(&shallow.b, "l");
  blobmsg_close_array(&shallow.b, blobmsg_open_array(&shallow.b, nullptr));
  blobmsg_close_array(&shallow.b, inner);
  EXPECT_EQ(compact(shallow.b.head), R"({"l":[[]]})");
}

// The documents are written as the formatter prints them, without spaces, so the comparison can be
// exact. A double would not fit here: -0.5 comes back as -0.500000.
TEST(JsonRoundTrip, TextSurvivesBothWays) {
  const char *docs[] = {
      R"({"msg":"hello","n":-5,"big":-9000000000,"ok":true,"no":false,"z":null})",
      R"({"t":{"a":{"b":[1,[2,3],{"c":"d"}]}},"e":{},"l":[]})",
      R"({"s":"tab\tquote\"slash\\"})",
  };
  for (const char *doc : docs) {
    SCOPED_TRACE(doc);
    Buf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, doc));
    EXPECT_EQ(compact(buf.b.head), doc);
  }
}

}  // namespace
