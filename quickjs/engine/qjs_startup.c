/* The start-up layer of the engine module: starts one engine runtime with
   one context the way the engine shell does, keeps them in globals, and
   gives the host an interrupt budget that stops runaway scripts. Its
   interrupt handler also lets the host end a call whose context was
   cancelled, whatever the script does. It also
   exports, under the engine's names, the few interface functions that the
   engine headers only have as inline functions or with other parameters. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quickjs-libc.h"
#include "quickjs.h"

#define QJS_EXPORT(name) __attribute__((export_name(name)))

#define QJS_MAX_INCLUDES 32

JSModuleDef *js_init_module_bjson(JSContext *ctx, const char *module_name);
int js_std_loop_once(JSContext *ctx);
int js_std_poll_io(JSContext *ctx, int timeout_ms);

static JSRuntime *qjs_rt;
static JSContext *qjs_ctx;
static int64_t qjs_budget = -1;

static int qjs_interrupt_handler(JSRuntime *rt, void *opaque);

/* Imports the three library modules and makes them globals. */
static const char qjs_std_globals[] =
    "import * as bjson from 'qjs:bjson';\n"
    "import * as std from 'qjs:std';\n"
    "import * as os from 'qjs:os';\n"
    "globalThis.bjson = bjson;\n"
    "globalThis.std = std;\n"
    "globalThis.os = os;\n";

static JSValue qjs_gc(JSContext *ctx, JSValueConst this_val, int argc,
                      JSValueConst *argv)
{
    (void)this_val; (void)argc; (void)argv;
    JS_RunGC(JS_GetRuntime(ctx));
    return JS_UNDEFINED;
}

static JSValue qjs_navigator_user_agent(JSContext *ctx, JSValueConst this_val)
{
    (void)this_val;
    return JS_NewString(ctx, "quickjs-ng/" CONFIG_VERSION);
}

static const JSCFunctionListEntry qjs_navigator_proto_funcs[] = {
    JS_CGETSET_DEF("userAgent", qjs_navigator_user_agent, NULL),
    JS_PROP_STRING_DEF("[Symbol.toStringTag]", "Navigator", JS_PROP_CONFIGURABLE),
};

/* A standard context with the library modules registered and the shell's
   globals. */
static JSContext *qjs_new_context(JSRuntime *rt)
{
    JSContext *ctx;
    JSValue global, proto, navigator;

    ctx = JS_NewContext(rt);
    if (!ctx)
        return NULL;
    if (!js_init_module_std(ctx, "qjs:std") ||
        !js_init_module_os(ctx, "qjs:os") ||
        !js_init_module_bjson(ctx, "qjs:bjson")) {
        JS_FreeContext(ctx);
        return NULL;
    }
    global = JS_GetGlobalObject(ctx);
    JS_SetPropertyStr(ctx, global, "gc",
                      JS_NewCFunction(ctx, qjs_gc, "gc", 0));
    JS_SetPropertyStr(ctx, global, "execArgv", JS_NewArray(ctx));
    JS_SetPropertyStr(ctx, global, "argv0", JS_NewString(ctx, ""));
    proto = JS_NewObject(ctx);
    JS_SetPropertyFunctionList(ctx, proto, qjs_navigator_proto_funcs,
                               sizeof(qjs_navigator_proto_funcs) /
                                   sizeof(qjs_navigator_proto_funcs[0]));
    navigator = JS_NewObjectProto(ctx, proto);
    JS_FreeValue(ctx, proto);
    JS_DefinePropertyValueStr(ctx, global, "navigator", navigator,
                              JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
    JS_FreeValue(ctx, global);
    return ctx;
}

/* Evaluates a script in the global scope, or a module with import.meta set
   as the main module. An exception is written to standard error. */
static int qjs_eval_buf(JSContext *ctx, const char *buf, size_t len,
                        const char *filename, int is_module)
{
    JSValue val;
    int ret = 0;

    if (is_module) {
        val = JS_Eval(ctx, buf, len, filename,
                      JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
        if (!JS_IsException(val)) {
            int use_realpath = filename[0] != '<' &&
                               strncmp(filename, "/dev/", 5) != 0;
            if (js_module_set_import_meta(ctx, val, use_realpath, 1) < 0) {
                JS_FreeValue(ctx, val);
                val = JS_EXCEPTION;
            } else {
                val = JS_EvalFunction(ctx, val);
            }
        }
        /* This engine evaluates a module to completion (it has no
           top-level await), so there is no evaluation promise to wait
           for: what the module leaves pending runs in later loop turns. */
    } else {
        val = JS_Eval(ctx, buf, len, filename, JS_EVAL_TYPE_GLOBAL);
    }
    if (JS_IsException(val)) {
        js_std_dump_error(ctx);
        ret = -1;
    }
    JS_FreeValue(ctx, val);
    return ret;
}

static int qjs_has_suffix(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

/* Reads and evaluates a file; is_module < 0 means decide by the name and
   the text. A file that cannot be read ends the instance. */
static int qjs_eval_file(JSContext *ctx, const char *filename, int is_module)
{
    uint8_t *buf;
    size_t len;
    int ret;

    buf = js_load_file(ctx, &len, filename);
    if (!buf) {
        perror(filename);
        exit(1);
    }
    if (is_module < 0)
        is_module = qjs_has_suffix(filename, ".mjs") ||
                    JS_DetectModule((const char *)buf, len);
    ret = qjs_eval_buf(ctx, (const char *)buf, len, filename, is_module);
    js_free(ctx, buf);
    return ret;
}

/* Reads a size: a decimal number and at most one unit letter (none means
   kilobytes). Writes the reason to standard error and answers -1 when the
   text is not a size. */
static int64_t qjs_parse_limit(const char *arg)
{
    char *p;
    double d;
    int64_t unit = 1024;

    d = strtod(arg, &p);
    if (p == arg) {
        fprintf(stderr, "Invalid limit: %s\n", arg);
        return -1;
    }
    if (*p) {
        if (p[1]) {
            fprintf(stderr, "Invalid limit: %s, only one suffix allowed\n", arg);
            return -1;
        }
        switch (*p) {
        case 'b': case 'B': unit = 1; break;
        case 'k': case 'K': unit = 1024; break;
        case 'm': case 'M': unit = 1024 * 1024; break;
        case 'g': case 'G': unit = 1024 * 1024 * 1024; break;
        default:
            fprintf(stderr,
                    "Invalid limit: %s, unrecognized suffix, only k,m,g are allowed\n",
                    arg);
            return -1;
        }
    }
    return (int64_t)(d * (double)unit);
}

static void qjs_free_engine(void)
{
    if (qjs_ctx) {
        js_std_free_handlers(qjs_rt);
        JS_FreeContext(qjs_ctx);
        qjs_ctx = NULL;
    }
    if (qjs_rt) {
        JS_FreeRuntime(qjs_rt);
        qjs_rt = NULL;
    }
}

QJS_EXPORT("qjs_init_argv")
int qjs_init_argv(int argc, char **argv)
{
    const char *expr = NULL;
    const char *includes[QJS_MAX_INCLUDES];
    int include_count = 0, module = 0, load_std = 0, optind = 1, i;
    int64_t memory_limit = -1, stack_size = -1;

    if (qjs_rt)
        return -1;

    while (optind < argc && argv[optind][0] == '-' && argv[optind][1]) {
        const char *arg = argv[optind++];
        if (arg[1] == '-') {
            const char *name = arg + 2, *eq = strchr(name, '=');
            size_t name_len = eq ? (size_t)(eq - name) : strlen(name);
            const char *value = eq ? eq + 1 : NULL;
            if (name_len == 0 && !eq)
                break; /* "--" ends the options */
#define QJS_IS(s) (name_len == strlen(s) && strncmp(name, s, name_len) == 0)
            if (QJS_IS("eval")) {
                if (!value) {
                    if (optind >= argc)
                        return -1;
                    value = argv[optind++];
                }
                expr = value;
            } else if (QJS_IS("include")) {
                if (optind >= argc || include_count >= QJS_MAX_INCLUDES)
                    return -1;
                includes[include_count++] = argv[optind++];
            } else if (QJS_IS("module")) {
                module = 1;
            } else if (QJS_IS("std")) {
                load_std = 1;
            } else if (QJS_IS("memory-limit") || QJS_IS("stack-size")) {
                int is_memory = QJS_IS("memory-limit");
                int64_t v;
                if (!value) {
                    if (optind >= argc)
                        return -1;
                    value = argv[optind++];
                }
                v = qjs_parse_limit(value);
                if (v >= 0) {
                    if (is_memory)
                        memory_limit = v;
                    else
                        stack_size = v;
                }
            }
#undef QJS_IS
            continue;
        }
        for (const char *p = arg + 1; *p; p++) {
            if (*p == 'e') {
                if (p[1]) {
                    expr = p + 1;
                } else {
                    if (optind >= argc)
                        return -1;
                    expr = argv[optind++];
                }
                break;
            } else if (*p == 'I') {
                if (optind >= argc || include_count >= QJS_MAX_INCLUDES)
                    return -1;
                includes[include_count++] = argv[optind++];
            } else if (*p == 'm') {
                module = 1;
            }
        }
    }

    qjs_rt = JS_NewRuntime();
    if (!qjs_rt)
        return -1;
    JS_SetInterruptHandler(qjs_rt, qjs_interrupt_handler, NULL);
    if (memory_limit >= 0)
        JS_SetMemoryLimit(qjs_rt, (size_t)memory_limit);
    if (stack_size >= 0)
        JS_SetMaxStackSize(qjs_rt, (size_t)stack_size);
    js_std_init_handlers(qjs_rt);
    qjs_ctx = qjs_new_context(qjs_rt);
    if (!qjs_ctx) {
        js_std_free_handlers(qjs_rt);
        JS_FreeRuntime(qjs_rt);
        qjs_rt = NULL;
        return -1;
    }
    JS_SetModuleLoaderFunc(qjs_rt, NULL, js_module_loader, NULL);
    JS_SetHostPromiseRejectionTracker(qjs_rt, js_std_promise_rejection_tracker,
                                      NULL);
    js_std_add_helpers(qjs_ctx, argc - optind, argv + optind);

    if (load_std && qjs_eval_buf(qjs_ctx, qjs_std_globals,
                                 sizeof(qjs_std_globals) - 1, "<input>", 1))
        goto fail;
    for (i = 0; i < include_count; i++) {
        if (qjs_eval_file(qjs_ctx, includes[i], 0))
            goto fail;
    }
    if (expr) {
        if (qjs_eval_buf(qjs_ctx, expr, strlen(expr), "<cmdline>", module))
            goto fail;
        return 0;
    }
    if (optind >= argc)
        return 0;
    if (qjs_eval_file(qjs_ctx, argv[optind], module ? 1 : -1))
        goto fail;
    return 0;

fail:
    qjs_free_engine();
    return -1;
}

QJS_EXPORT("qjs_init")
int qjs_init(void)
{
    static char name[] = "qjs";
    char *argv[] = {name, NULL};
    return qjs_init_argv(1, argv);
}

QJS_EXPORT("qjs_get_context")
JSContext *qjs_get_context(void)
{
    return qjs_ctx;
}

QJS_EXPORT("qjs_destroy")
void qjs_destroy(void)
{
    fflush(stdout);
    fflush(stderr);
    qjs_free_engine();
    qjs_budget = -1;
}

/* Called by the engine at every interrupt check, also in the regular
   expression matcher. It first makes a system call: the host ends a call
   whose context was cancelled at its next one, and a script that makes none
   would otherwise run on. Reading the clock is the cheapest. Then a budget of
   n lets n checks pass and stops the script at the next one. */
static int qjs_interrupt_handler(JSRuntime *rt, void *opaque)
{
    struct timespec ts;
    (void)rt; (void)opaque;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (qjs_budget < 0)
        return 0;
    if (qjs_budget == 0)
        return 1;
    qjs_budget--;
    return 0;
}

/* TRUE once the budget is spent. The event loop asks before every job and
   timer handler, so that a turn ends even when stopped jobs keep scheduling
   new ones (a rejection handler that starts the stopped work again); the
   error is left pending in the context as a failed job leaves its own. */
int qjs_budget_spent(JSContext *ctx)
{
    if (qjs_budget != 0)
        return 0;
    JS_ThrowInternalError(ctx, "interrupted");
    return 1;
}

QJS_EXPORT("qjs_set_interrupt_budget")
int qjs_set_interrupt_budget(int64_t budget)
{
    if (!qjs_rt)
        return -1;
    /* the handler stays: it also watches the host's context */
    qjs_budget = budget < 0 ? -1 : budget;
    return 0;
}

QJS_EXPORT("qjs_get_interrupt_budget")
int64_t qjs_get_interrupt_budget(void)
{
    return qjs_budget;
}

/* Interface functions that the engine headers define inline, or that the
   host calls with another parameter list. */

QJS_EXPORT("JS_FreeValue")
void qjs_export_free_value(JSContext *ctx, JSValue v)
{
    JS_FreeValue(ctx, v);
}

QJS_EXPORT("JS_FreeValueRT")
void qjs_export_free_value_rt(JSRuntime *rt, JSValue v)
{
    JS_FreeValueRT(rt, v);
}

QJS_EXPORT("JS_DupValue")
JSValue qjs_export_dup_value(JSContext *ctx, JSValue v)
{
    return JS_DupValue(ctx, v);
}

QJS_EXPORT("JS_HasException")
int qjs_export_has_exception(JSContext *ctx)
{
    JSValue e = JS_GetException(ctx);
    int has = !JS_IsNull(e);
    JS_Throw(ctx, e);
    return has;
}

QJS_EXPORT("JS_IsError")
int qjs_export_is_error(JSValue v)
{
    /* the engine only looks at the value's class */
    return JS_IsError(qjs_ctx, v);
}

QJS_EXPORT("js_module_loader")
JSModuleDef *qjs_export_module_loader(JSContext *ctx, const char *module_name,
                                      void *opaque, JSValue attributes)
{
    (void)attributes;
    return js_module_loader(ctx, module_name, opaque);
}
