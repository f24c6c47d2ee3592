#!/usr/bin/env python3
"""Small programs compiled against our public bus headers under -Werror, each
with the verdict the router's own headers give: whatever compiles against one
set compiles against the other, as far as the API we provide goes.

  header_table.py --include DIR --cc CC --cxx CXX [--gtest-include DIRS]
                  [--json-include DIRS | --no-json]

DIRS are ':'-separated. A refused program must fail for its own reason: its
row names a fragment of the compiler's message.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys

# The headers that bring in libubox/utils.h, whose __constructor and
# __destructor macros break GoogleTest's <cxxabi.h> and whose fallthrough
# macro breaks C++'s [[fallthrough]]; (on the router as here).
WITH_UTILS = {"libubus.h", "libubox/blob.h", "libubox/blobmsg.h", "libubox/blobmsg_json.h",
              "libubox/utils.h"}
WITHOUT_UTILS = {"libubox/avl.h", "libubox/list.h", "libubox/uloop.h"}

GTEST = "#include <gtest/gtest.h>\n"
STD = "".join(f"#include <{h}>\n" for h in (
    "algorithm", "atomic", "chrono", "cstdio", "cstdlib", "cstring", "functional", "map", "memory",
    "mutex", "string", "thread", "vector", "errno.h", "fcntl.h", "signal.h", "sys/stat.h",
    "unistd.h"))
MAIN_C = "int main(void) { return 0; }\n"
MAIN_CXX = "int main() { return 0; }\n"

METHODS = r"""
enum { A_NAME, A_MAX };
static const struct blobmsg_policy policy[A_MAX] = {{.name = "name", .type = BLOBMSG_TYPE_STRING}};
static int handler(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
                   struct blob_attr *) { return 0; }
static const struct ubus_method methods[] = {
    UBUS_METHOD("plain", handler, policy),
    UBUS_METHOD_MASK("masked", handler, policy, 1),
    UBUS_METHOD_TAG("tagged", handler, policy, UBUS_TAG_STATUS | UBUS_TAG_ADMIN),
    UBUS_METHOD_NOARG("noarg", handler),
    UBUS_METHOD_TAG_NOARG("tagged_noarg", handler, UBUS_TAG_PRIVATE),
};
static struct ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);
static struct ubus_object object = {.name = "o", .type = &type, .methods = methods, .n_methods = ARRAY_SIZE(methods)};
int main() { return object.n_methods == 5 && UBUS_TAG_STATUS != UBUS_TAG_ADMIN ? 0 : 1; }
"""

UTILS_MACROS = r"""
static int started;
static void __constructor on_start(void) { started = 1; }
static void __destructor on_end(void) { started = 0; }
struct item { struct list_head list; int n; };
static int f(int x)
{
	struct list_head head = LIST_HEAD_INIT(head);
	struct item a = {{0, 0}, 1}, b = {{0, 0}, 2}, *p = &b;
	int sum = 0;

	BUILD_BUG_ON(sizeof(uint32_t) != 4);
	list_add_tail(&a.list, &head);
	list_add_tail(&b.list, &head);
	list_for_each_entry_continue_reverse(p, &head, list)
		sum += p->n;
	switch (x) {
	case const_cpu_to_be32(1):
		sum++;
		fallthrough;
	case const_be16_to_cpu(2):
		sum++;
		break;
	default:
		break;
	}
	return sum + started + (int)const_cpu_to_le64(0) + (int)const_le32_to_cpu(0);
}
int main(void) { return f(0) == 1 ? 0 : 1; }
"""

SWITCH_CXX = "int g(int x) {\n  switch (x) {\n  case 1:\n    x++;\n    [[fallthrough]];\n  default:\n    return x;\n  }\n}\n"

JSON_CALL = "int main(void) { struct json_object *o = json_object_new_object(); return o ? 0 : 1; }\n"

# What programs written for the router come to rely on these headers for.
STANDARD_USE = {
    "libubox/blob.h": "int main(void) { void *p = malloc(1); free(p); printf(\"%d\", errno); return 0; }\n",
    "libubox/utils.h": ("int main(void) { struct stat st; struct timeval tv; pid_t pid = getpid(); time_t t = time(0);\n"
                        "  gettimeofday(&tv, 0); return stat(\"/\", &st) + (int)(pid & 0) + (int)(t & 0) + "
                        "(int)(bswap_32(0)); }\n"),
    "libubox/avl.h": "int main(void) { bool b = true; struct list_head h = LIST_HEAD_INIT(h); return b && list_empty(&h) ? 0 : 1; }\n",
}


def inc(h):
    return f"#include <{h}>\n"


def extern_c(text):
    return 'extern "C" {\n' + text + "}\n"


def cases(headers):
    """(name, language, source, refused_because or None)"""
    rows = []
    for h in headers:
        others = [o for o in headers if o != h]
        rows.append((f"{h} alone", "c", inc(h) + MAIN_C, None))
        rows.append((f"{h} alone", "c++", inc(h) + MAIN_CXX, None))
        rows.append((f"{h} first", "c", inc(h) + "".join(map(inc, others)) + MAIN_C, None))
        rows.append((f"{h} last", "c", "".join(map(inc, others)) + inc(h) + MAIN_C, None))
        rows.append((f"{h} first", "c++", inc(h) + "".join(map(inc, others)) + MAIN_CXX, None))
        rows.append((f"{h} last", "c++", "".join(map(inc, others)) + inc(h) + MAIN_CXX, None))
        rows.append((f"{h} before the standard headers", "c++", inc(h) + STD + MAIN_CXX, None))
        rows.append((f"{h} after the standard headers", "c++", STD + inc(h) + MAIN_CXX, None))
        rows.append((f"{h} before GoogleTest", "c++", inc(h) + GTEST + STD + MAIN_CXX,
                     "constructor" if h in WITH_UTILS else None))
        rows.append((f"{h} after GoogleTest", "c++", GTEST + STD + inc(h) + MAIN_CXX, None))
        rows.append((f"{h} then [[fallthrough]];", "c++", inc(h) + SWITCH_CXX + MAIN_CXX,
                     "attribute" if h in WITH_UTILS else None))
        rows.append((f"[[fallthrough]]; then {h}", "c++", SWITCH_CXX + inc(h) + MAIN_CXX, None))
    rows.append(("every UBUS_METHOD form and the tags", "c++", inc("libubus.h") + METHODS, None))
    rows.append(("utils.h and list.h macros", "c", inc("libubox/utils.h") + inc("libubox/list.h") + UTILS_MACROS, None))
    rows.append(("utils.h and list.h macros", "c++",
                 extern_c(inc("libubox/utils.h") + inc("libubox/list.h")) + UTILS_MACROS, None))
    rows.append(("BUILD_BUG_ON of a true condition", "c",
                 inc("libubox/utils.h") + "int main(void) { BUILD_BUG_ON(sizeof(char) == 1); return 0; }\n",
                 "size"))
    for h, body in STANDARD_USE.items():
        rows.append((f"{h}'s standard headers", "c", inc(h) + body, None))
    rows.append(("json-c through blobmsg_json.h alone", "c", inc("libubox/blobmsg_json.h") + JSON_CALL,
                 "json_object_new_object"))
    rows.append(("json-c through its own header", "c", inc("libubox/blobmsg_json.h") + "#include <json.h>\n" + JSON_CALL,
                 None))
    rows.append(("blobmsg_json.h's functions with a json-c object", "c",
                 inc("libubox/blobmsg_json.h") + "#include <json.h>\n"
                 "int main(void) { struct blob_buf b = {0}; struct json_object *o = json_object_new_object();\n"
                 "  return blobmsg_add_object(&b, o) ? 0 : 1; }\n", None))
    rows.append(("the monitor callback's type is no public name", "c",
                 inc("libubus.h") + "ubus_monitor_handler_t cb;\n" + MAIN_C, "ubus_monitor_handler_t"))
    return rows


def compile_one(args, lang, source):
    if lang == "c":
        cmd = [args.cc, "-x", "c", "-std=gnu11"]
    else:
        cmd = [args.cxx, "-x", "c++", "-std=gnu++20"]
    cmd += ["-fsyntax-only", "-Wall", "-Wextra", "-Wno-missing-field-initializers", "-Werror",
            "-Wno-unused-function", "-Wno-unused-variable", "-I", args.include]
    for d in (args.gtest_include + ":" + args.json_include).split(":"):
        if d:
            cmd += ["-idirafter", d]
    cmd.append("-")
    r = subprocess.run(cmd, input=source, capture_output=True, text=True)
    return r.returncode == 0, r.stderr


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--include", required=True)
    p.add_argument("--cc", required=True)
    p.add_argument("--cxx", required=True)
    p.add_argument("--gtest-include", default="")
    p.add_argument("--json-include", default="")
    p.add_argument("--no-json", action="store_true", help="leave out the rows that call json-c")
    args = p.parse_args()

    found = []
    for top, _, files in os.walk(args.include):
        for f in files:
            if f.endswith(".h"):
                found.append(os.path.relpath(os.path.join(top, f), args.include))
    found.sort()
    unknown = set(found) - WITH_UTILS - WITHOUT_UTILS
    if unknown:
        print(f"no verdicts for {sorted(unknown)}: add them to this table", file=sys.stderr)
        return 1

    rows = cases(found)
    if args.no_json:
        rows = [r for r in rows if "#include <json.h>" not in r[2]]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda r: compile_one(args, r[1], r[2]), rows))
    bad = 0
    for (name, lang, source, refused_for), (ok, err) in zip(rows, results):
        want = "refused" if refused_for else "compiles"
        got = "compiles" if ok else "refused"
        right = got == want and (ok or refused_for in err)
        print(f"{'ok  ' if right else 'FAIL'} {lang:3} {name}: {got}" + ("" if right else f", the router's: {want}"))
        if not right:
            bad += 1
            print("---- program:\n" + source + "---- compiler:\n" + err, file=sys.stderr)
    print(f"{len(rows) - bad} of {len(rows)} programs as on the router")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
