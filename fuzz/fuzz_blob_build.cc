// The blob_buf building calls, driven by a program: each input is a list of
// operations that a message builder performs on one buffer, then the buffer
// is formatted as JSON.
//
// Input: a first byte picks the id blob_buf_init gets (0, TABLE or ARRAY:
// the head is a plain container, printed as an object whichever it is);
// then records of an opcode byte and its arguments, read from the input
// (missing bytes read as 0):
//   0 string       name, len byte (0..63), the text bytes
//   1 text buffer  name, u16 maxlen (0..1023), byte `full`, u16 written,
//                  byte `grow`, the text bytes: blobmsg_alloc_string_buffer,
//                  then (if `grow` is odd) blobmsg_realloc_string_buffer to a
//                  larger maxlen, the text and its NUL written in place (all
//                  maxlen characters when `full` is odd), then
//                  blobmsg_add_string_buffer
//   2 reserve      id byte, u16 len (0..599): blob_put with NULL data, the
//                  payload checked zeroed, then filled
//   3 integer      width byte, name, 8 value bytes
//   4 double       name, 8 value bytes
//   5 / 6          open a table / an array (name), at most 16 deep
//   7              close the innermost open table or array
//   8 printf       name, len byte (0..63), the text bytes, through "%s"
//   9 null field   name, u16 len (0..599): blobmsg_add_field UNSPEC with
//                  NULL data (a reserved, zeroed value)
// A name is a length byte (0..7) and the name bytes. Text bytes never hold
// a NUL (replaced by 'z').
//
// Besides the sanitizers: the buffer always holds its head, a reserved
// payload is zeroed and fully writable, the text of a string buffer is read
// back whole, and the JSON printed matches the JSON a model of the same
// calls predicts (as long as every plain attribute reserved has id 0).
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace {

constexpr int kMaxDepth = 16;
constexpr int kMaxOps = 200;

void check(bool ok, const char *what, const std::string &detail = "") {
  if (!ok) {
    fprintf(stderr, "fuzz_blob_build: %s %s\n", what, detail.c_str());
    abort();
  }
}

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;

  bool done() const { return pos >= size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | u8();
    return v;
  }
  // `len` bytes of text without NUL; past the input, a letter pattern.
  std::string text(size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) {
      char c = pos < size ? static_cast<char>(data[pos++]) : static_cast<char>('a' + i % 26);
      s += c ? c : 'z';
    }
    return s;
  }
  std::string name() { return text(u8() % 8); }
};

// The formatter's string escapes, for the model.
std::string json_string(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  vsnprintf(&s[0], s.size(), format, ap);
  va_end(ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

// The compact JSON the formatter should print for the calls made so far.
struct Model {
  std::string text;
  std::vector<bool> array;  // per open level: an array (else an object)
  std::vector<bool> empty;  // per open level: nothing added yet
  bool valid = true;        // false once a plain attribute of another id is reserved

  void open(bool is_array) {
    text += is_array ? "[" : "{";
    array.push_back(is_array);
    empty.push_back(true);
  }
  void close() {
    text += array.back() ? "]" : "}";
    array.pop_back();
    empty.pop_back();
  }
  // `name` is printed only inside an object; a plain attribute's is "".
  void add(const std::string &name, const std::string &value) {
    if (!empty.back()) text += ",";
    empty.back() = false;
    if (!array.back()) text += json_string(name) + ":";
    text += value;
  }
};

// The head always covers what was added and lies inside the buffer.
void check_buffer(const blob_buf &b) {
  const char *start = static_cast<const char *>(b.buf);
  const char *head = reinterpret_cast<const char *>(b.head);
  check(head >= start && head + blob_pad_len(b.head) <= start + b.buflen, "head outside the buffer");
}

// The attribute that the last add put in the open container.
blob_attr *last_child(blob_buf &b) {
  blob_attr *pos, *last = nullptr;
  size_t rem;
  // The open container is a plain head or a blobmsg table/array.
  blobmsg_for_each_attr(pos, b.head, rem) last = pos;
  check(last != nullptr, "added attribute not found");
  return last;
}

void add_text_buffer(Reader &in, blob_buf &b, Model &model) {
  std::string name = in.name();
  unsigned int maxlen = in.u16() % 1024;
  bool full = in.u8() & 1;
  size_t written = in.u16() % (maxlen + 1);
  bool grow = in.u8() & 1;
  char *text = static_cast<char *>(blobmsg_alloc_string_buffer(&b, name.c_str(), maxlen));
  check(text != nullptr, "blobmsg_alloc_string_buffer failed");
  if (grow) {
    // What was written before the growth stays.
    text[0] = 'k';
    maxlen += in.u8() * 4u;
    text = static_cast<char *>(blobmsg_realloc_string_buffer(&b, maxlen));
    check(text != nullptr && text[0] == 'k', "blobmsg_realloc_string_buffer lost the text");
  }
  if (full) written = maxlen;
  std::string value = in.text(written);
  // maxlen characters and the NUL must fit: the sanitizer sees any overflow.
  memcpy(text, value.c_str(), written + 1);
  blobmsg_add_string_buffer(&b);
  check_buffer(b);
  blob_attr *attr = last_child(b);
  check(blobmsg_check_attr(attr, false), "string buffer gives an invalid attribute");
  check(value == blobmsg_get_string(attr), "string buffer lost text:", value);
  model.add(name, json_string(value));
}

void reserve(Reader &in, blob_buf &b, Model &model) {
  unsigned int id = in.u8() & 0x7f;
  unsigned int len = in.u16() % 600;
  blob_attr *attr = blob_put(&b, static_cast<int>(id), nullptr, len);
  check(attr != nullptr, "blob_put without data failed");
  check(blob_id(attr) == id && blob_len(attr) == len, "blob_put reserved another shape");
  const uint8_t *payload = static_cast<const uint8_t *>(blob_data(attr));
  for (unsigned int i = 0; i < len; i++) check(payload[i] == 0, "reserved payload not zeroed");
  // The caller fills it: all of it must be writable.
  std::string fill = in.text(len);
  memcpy(blob_data(attr), fill.data(), len);
  check_buffer(b);
  if (id == BLOBMSG_TYPE_UNSPEC)
    model.add("", "null");
  else
    model.valid = false;
}

void add_integer(Reader &in, blob_buf &b, Model &model) {
  uint8_t width = in.u8() % 4;
  std::string name = in.name();
  uint64_t v = in.u64();
  const char *n = name.c_str();
  switch (width) {
    case 0:
      check(blobmsg_add_u8(&b, n, static_cast<uint8_t>(v)) == 0, "add_u8 failed");
      model.add(name, static_cast<uint8_t>(v) ? "true" : "false");
      break;
    case 1:
      check(blobmsg_add_u16(&b, n, static_cast<uint16_t>(v)) == 0, "add_u16 failed");
      model.add(name, printed("%d", static_cast<int16_t>(v)));
      break;
    case 2:
      check(blobmsg_add_u32(&b, n, static_cast<uint32_t>(v)) == 0, "add_u32 failed");
      model.add(name, printed("%d", static_cast<int32_t>(v)));
      break;
    default:
      check(blobmsg_add_u64(&b, n, v) == 0, "add_u64 failed");
      model.add(name, printed("%lld", static_cast<long long>(v)));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  static const int init_ids[3] = {0, BLOBMSG_TYPE_TABLE, BLOBMSG_TYPE_ARRAY};
  // A reused buffer full of old bytes, as a daemon's static reply buffer is.
  static blob_buf b = {};
  if (b.buf) memset(b.buf, 0xa5, static_cast<size_t>(b.buflen));
  check(blob_buf_init(&b, init_ids[in.u8() % 3]) == 0, "blob_buf_init failed");
  Model model;
  model.open(false);
  std::vector<void *> cookies;

  for (int ops = 0; ops < kMaxOps && !in.done(); ops++) {
    uint8_t op = in.u8() % 10;
    switch (op) {
      case 0: {
        std::string name = in.name();
        std::string value = in.text(in.u8() % 64);
        check(blobmsg_add_string(&b, name.c_str(), value.c_str()) == 0, "add_string failed");
        model.add(name, json_string(value));
        break;
      }
      case 1:
        add_text_buffer(in, b, model);
        break;
      case 2:
        reserve(in, b, model);
        break;
      case 3:
        add_integer(in, b, model);
        break;
      case 4: {
        std::string name = in.name();
        uint64_t bits = in.u64();
        double d;
        memcpy(&d, &bits, sizeof d);
        check(blobmsg_add_double(&b, name.c_str(), d) == 0, "add_double failed");
        model.add(name, printed("%lf", d));
        break;
      }
      case 5:
      case 6: {
        std::string name = in.name();
        if (cookies.size() >= kMaxDepth) break;
        bool is_array = op == 6;
        void *cookie = is_array ? blobmsg_open_array(&b, name.c_str()) : blobmsg_open_table(&b, name.c_str());
        check(cookie != nullptr, "open failed");
        cookies.push_back(cookie);
        model.add(name, "");
        model.open(is_array);
        break;
      }
      case 7:
        if (cookies.empty()) break;
        blobmsg_close_table(&b, cookies.back());
        cookies.pop_back();
        model.close();
        break;
      case 8: {
        std::string name = in.name();
        std::string value = in.text(in.u8() % 64);
        check(blobmsg_printf(&b, name.c_str(), "%s", value.c_str()) == static_cast<int>(value.size()),
              "blobmsg_printf count differs");
        model.add(name, json_string(value));
        break;
      }
      default: {
        std::string name = in.name();
        unsigned int len = in.u16() % 600;
        check(blobmsg_add_field(&b, BLOBMSG_TYPE_UNSPEC, name.c_str(), nullptr, len) == 0,
              "add_field without data failed");
        blob_attr *attr = last_child(b);
        const uint8_t *value = static_cast<const uint8_t *>(blobmsg_data(attr));
        for (unsigned int i = 0; i < len; i++) check(value[i] == 0, "reserved value not zeroed");
        model.add(name, "null");
        break;
      }
    }
    check_buffer(b);
  }
  while (!cookies.empty()) {
    blobmsg_close_table(&b, cookies.back());
    cookies.pop_back();
    model.close();
  }
  model.close();

  char *json = blobmsg_format_json(b.head, true);
  check(json != nullptr, "formatting the built buffer failed");
  if (model.valid) check(model.text == json, "printed JSON differs from the calls:", model.text + " vs " + json);
  free(json);
  char *pretty = blobmsg_format_json_indent(b.head, true, 0);
  check(pretty != nullptr, "indented formatting failed");
  free(pretty);
  // The buffer's memory is kept for the next input (freed at exit).
  return 0;
}
