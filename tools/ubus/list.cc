// `ubus list [PATH]`: object paths, or with -v their ids and method signatures.
#include <cstdio>
#include <cstdlib>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "cli.h"

namespace {

const char *type_name(blob_attr *arg) {
  if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32) return "(unknown)";
  switch (blobmsg_get_u32(arg)) {
    case BLOBMSG_TYPE_ARRAY:
      return "Array";
    case BLOBMSG_TYPE_TABLE:
      return "Table";
    case BLOBMSG_TYPE_STRING:
      return "String";
    case BLOBMSG_TYPE_INT32:
      return "Integer";
    case BLOBMSG_TYPE_INT8:
      return "Boolean";
    default:
      return "(unknown)";
  }
}

// One line per method: TAB, then "name":{"arg":"Type",...} as compact JSON.
void print_method(blob_attr *method) {
  blob_buf b = {};
  blob_attr *arg;
  size_t rem;

  blob_buf_init(&b, 0);
  void *table = blobmsg_open_table(&b, blobmsg_name(method));
  blobmsg_for_each_attr(arg, method, rem) {
    if (!blobmsg_check_attr(arg, true)) continue;
    blobmsg_add_string(&b, blobmsg_name(arg), type_name(arg));
  }
  blobmsg_close_table(&b, table);

  char *json = blobmsg_format_json(static_cast<blob_attr *>(blob_data(b.head)), false);
  if (json) printf("\t%s\n", json);
  free(json);
  blob_buf_free(&b);
}

void print_object(ubus_context *, ubus_object_data *obj, void *) {
  blob_attr *method;
  size_t rem;

  if (!cli.verbose || cli.simple) {
    printf("%s\n", obj->path);
    return;
  }

  printf("'%s' @%08x\n", obj->path, obj->id);
  blob_for_each_attr(method, obj->signature, rem) {
    if (!blobmsg_check_attr(method, true) || blobmsg_type(method) != BLOBMSG_TYPE_TABLE) continue;
    print_method(method);
  }
}

}  // namespace

int cli_list(ubus_context *ctx, int argc, char **argv) {
  if (argc > 1) return -2;
  return ubus_lookup(ctx, argc ? argv[0] : nullptr, print_object, nullptr);
}
