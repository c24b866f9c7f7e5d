/* The engine's standard library as built for WASI, with the two event-loop
   entry points the host drives: one turn of jobs and timers, and a poll of
   the descriptors that have read or write handlers. They live in this file
   because they walk the library's own timer and handler lists. */
#include "quickjs-libc.c"

#include <poll.h>

int qjs_budget_spent(JSContext *ctx);

/* One turn; js_std_loop_once flushes what it printed. */
static int qjs_loop_turn(JSContext *ctx)
{
    JSRuntime *rt = JS_GetRuntime(ctx);
    JSThreadState *ts = JS_GetRuntimeOpaque(rt);
    JSContext *ctx1;
    struct list_head *el;
    int64_t delay = -1, now, left;
    int err;

    for (;;) {
        if (qjs_budget_spent(ctx))
            return -2;
        err = JS_ExecutePendingJob(rt, &ctx1);
        if (err < 0)
            return -2; /* the exception stays pending in the job's context */
        if (err == 0)
            break;
    }

    if (ts && !list_empty(&ts->os_timers)) {
        now = get_time_ms();
        list_for_each(el, &ts->os_timers) {
            JSOSTimer *th = list_entry(el, JSOSTimer, link);
            left = th->timeout - now;
            if (left <= 0) {
                JSValue func, ret;
                if (qjs_budget_spent(ctx))
                    return -2;
                func = th->func;
                th->func = JS_UNDEFINED;
                unlink_timer(rt, th);
                if (!th->has_object)
                    free_timer(rt, th);
                ret = JS_Call(ctx, func, JS_UNDEFINED, 0, NULL);
                JS_FreeValue(ctx, func);
                if (JS_IsException(ret))
                    return -2;
                JS_FreeValue(ctx, ret);
                delay = 0;
                break;
            }
            if (delay < 0 || left < delay)
                delay = left;
        }
    }
    if (delay > INT32_MAX)
        delay = INT32_MAX;
    if (delay == 0 || JS_IsJobPending(rt))
        return 0;
    return delay < 0 ? -1 : (int)delay;
}

/* The library's standard output is fully buffered once it is known not to
   be a terminal: what a turn printed reaches the host at its end. */
int js_std_loop_once(JSContext *ctx)
{
    int ret = qjs_loop_turn(ctx);
    fflush(stdout);
    fflush(stderr);
    return ret;
}

int js_std_poll_io(JSContext *ctx, int timeout_ms)
{
    JSRuntime *rt = JS_GetRuntime(ctx);
    JSThreadState *ts = JS_GetRuntimeOpaque(rt);
    struct list_head *el;
    struct pollfd *fds;
    int n = 0, i, ret, status = 0;

    if (!ts || list_empty(&ts->os_rw_handlers))
        return 0;
    list_for_each(el, &ts->os_rw_handlers)
        n++;
    fds = malloc(sizeof(*fds) * n);
    if (!fds)
        return -1;
    i = 0;
    list_for_each(el, &ts->os_rw_handlers) {
        JSOSRWHandler *rh = list_entry(el, JSOSRWHandler, link);
        fds[i].fd = rh->fd;
        fds[i].events = (JS_IsNull(rh->rw_func[0]) ? 0 : POLLIN) |
                        (JS_IsNull(rh->rw_func[1]) ? 0 : POLLOUT);
        fds[i].revents = 0;
        i++;
    }
    ret = poll(fds, n, timeout_ms < 0 ? -1 : timeout_ms);
    if (ret < 0) {
        free(fds);
        return -1;
    }
    for (i = 0; i < n && ret > 0 && status == 0; i++) {
        int k;
        for (k = 0; k < 2 && status == 0; k++) {
            short want = k == 0 ? (POLLIN | POLLHUP | POLLERR) : (POLLOUT | POLLERR);
            JSOSRWHandler *rh;
            JSValue func, r;
            if (!(fds[i].revents & want))
                continue;
            /* a handler may have removed or replaced another one */
            rh = find_rh(ts, fds[i].fd);
            if (!rh || JS_IsNull(rh->rw_func[k]))
                continue;
            func = JS_DupValue(ctx, rh->rw_func[k]);
            r = JS_Call(ctx, func, JS_UNDEFINED, 0, NULL);
            JS_FreeValue(ctx, func);
            if (JS_IsException(r)) {
                js_std_dump_error(ctx);
                status = -1;
            }
            JS_FreeValue(ctx, r);
        }
    }
    free(fds);
    return status;
}
