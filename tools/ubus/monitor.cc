// `ubus [-m <type>]... [-M r|t] monitor`: one line per message the bus reads
// or sends, until a signal. Root only; the filters apply here, the bus sends
// everything.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "cli.h"

namespace {

// A message attribute the line shows, in the order it shows them.
struct shown_attr {
  int id;
  const char *name;
  enum { INT, STRING, TABLE, BOOL } kind;
};

constexpr shown_attr shown[] = {
    {UBUS_ATTR_STATUS, "status", shown_attr::INT},      {UBUS_ATTR_OBJPATH, "objpath", shown_attr::STRING},
    {UBUS_ATTR_OBJID, "objid", shown_attr::INT},        {UBUS_ATTR_METHOD, "method", shown_attr::STRING},
    {UBUS_ATTR_OBJTYPE, "objtype", shown_attr::INT},    {UBUS_ATTR_SIGNATURE, "signature", shown_attr::TABLE},
    {UBUS_ATTR_DATA, "data", shown_attr::TABLE},        {UBUS_ATTR_ACTIVE, "active", shown_attr::BOOL},
    {UBUS_ATTR_NO_REPLY, "no_reply", shown_attr::BOOL}, {UBUS_ATTR_USER, "user", shown_attr::STRING},
    {UBUS_ATTR_GROUP, "group", shown_attr::STRING},
};

bool has_len(const blob_attr *a, size_t len) { return blob_len(a) == len; }

bool is_string(const blob_attr *a) {
  return blob_len(a) >= 1 && static_cast<const char *>(blob_data(a))[blob_len(a) - 1] == '\0';
}

// Message attributes by id, last one winning; those of the wrong shape are left out.
void parse_body(blob_attr *body, blob_attr **tb) {
  blob_attr *pos;
  size_t rem;

  for (int i = 0; i < UBUS_ATTR_MAX; i++) tb[i] = nullptr;
  blob_for_each_attr(pos, body, rem) {
    unsigned id = blob_id(pos);
    if (id >= UBUS_ATTR_MAX) continue;
    switch (id) {
      case UBUS_ATTR_STATUS:
      case UBUS_ATTR_OBJID:
      case UBUS_ATTR_OBJTYPE:
      case UBUS_ATTR_TARGET:
        if (!has_len(pos, 4)) continue;
        break;
      case UBUS_ATTR_OBJPATH:
      case UBUS_ATTR_METHOD:
      case UBUS_ATTR_USER:
      case UBUS_ATTR_GROUP:
        if (!is_string(pos)) continue;
        break;
      case UBUS_ATTR_ACTIVE:
      case UBUS_ATTR_NO_REPLY:
        if (!has_len(pos, 1)) continue;
        break;
      default:
        break;
    }
    tb[id] = pos;
  }
}

// `"name":value` through the library's formatter, for its number and string forms.
std::string field(blob_buf *b, const shown_attr &s, blob_attr *a) {
  blob_buf_init(b, 0);
  switch (s.kind) {
    case shown_attr::INT:
      blobmsg_add_u32(b, s.name, blob_get_u32(a));
      break;
    case shown_attr::STRING:
      blobmsg_add_string(b, s.name, static_cast<const char *>(blob_data(a)));
      break;
    case shown_attr::BOOL:
      blobmsg_add_u8(b, s.name, blob_get_u8(a));
      break;
    case shown_attr::TABLE:
      break;
  }
  char *json = blobmsg_format_json(b->head, true);
  std::string out = json ? std::string(json + 1, strlen(json) - 2) : "";
  free(json);
  return out;
}

// A nested table element by element: one that is not a proper named value
// still takes its place between the commas ("data":{,} for the monitor's
// own call, whose data holds plain message attributes).
std::string table(const char *name, blob_attr *a) {
  std::string out = std::string("\"") + name + "\":{";
  blob_attr *pos;
  size_t rem;
  bool first = true;

  blob_for_each_attr(pos, a, rem) {
    if (!first) out += ",";
    first = false;
    if (!blob_is_extended(pos) || !blobmsg_check_attr(pos, false)) continue;
    char *json = blobmsg_format_json(pos, false);
    if (json) out += json;
    free(json);
  }
  return out + "}";
}

enum { CLIENT, PEER, SEND, SEQ, TYPE, DATA, __MON_MAX };

void print_copy(ubus_context *, uint32_t, blob_attr *msg) {
  static blob_buf b;
  blob_attr *tb[__MON_MAX] = {};
  blob_attr *pos;
  size_t rem;

  blob_for_each_attr(pos, msg, rem) {
    unsigned id = blob_id(pos);
    if (id >= __MON_MAX) continue;
    size_t want = id == SEND ? 1 : id == DATA ? blob_len(pos) : 4;
    if (blob_len(pos) == want) tb[id] = pos;
  }
  if (!tb[CLIENT] || !tb[PEER] || !tb[SEND] || !tb[TYPE] || !tb[DATA]) {
    printf("Invalid monitor msg\n");
    fflush(stdout);
    return;
  }

  uint32_t type = blob_get_u32(tb[TYPE]);
  bool sent = blob_get_u8(tb[SEND]) != 0;
  if (cli.monitor_types && (type >= 32 || !(cli.monitor_types & (1u << type)))) return;
  if ((cli.monitor_dir == 'r' && sent) || (cli.monitor_dir == 't' && !sent)) return;

  blob_attr *attrs[UBUS_ATTR_MAX];
  parse_body(tb[DATA], attrs);
  std::string json = "{";
  for (const shown_attr &s : shown) {
    blob_attr *a = attrs[s.id];
    if (!a) continue;
    if (json.size() > 1) json += ",";
    json += s.kind == shown_attr::TABLE ? table(s.name, a) : field(&b, s, a);
  }
  json += "}";

  char number[16];
  const char *name = cli_msg_type_name(type);
  if (!name) {
    snprintf(number, sizeof(number), "%u", type);
    name = number;
  }
  printf("%s %08x #%08x %14s: %s\n", sent ? "->" : "<-", blob_get_u32(tb[CLIENT]), blob_get_u32(tb[PEER]), name,
         json.c_str());
  fflush(stdout);
}

}  // namespace

int cli_monitor(ubus_context *ctx, int argc, char **) {
  int ret;

  if (argc > 0) return -2;
  ctx->monitor_cb = print_copy;
  ret = ubus_monitor_start(ctx);
  if (ret) return ret;

  ubus_add_uloop(ctx);
  uloop_run();
  // The copy of this "remove" is the last line.
  ubus_monitor_stop(ctx);
  return 0;
}
