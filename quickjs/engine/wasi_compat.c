/* What WASI preview 1 cannot offer, answered with an error; realpath
   resolves a path lexically (WASI has no links to follow here). */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>
#include <dlfcn.h>
#include <sys/wait.h>

FILE *popen(const char *command, const char *type)
{
    (void)command; (void)type;
    errno = ENOSYS;
    return NULL;
}

int pclose(FILE *stream)
{
    (void)stream;
    errno = ECHILD;
    return -1;
}

FILE *tmpfile(void)
{
    errno = ENOTSUP;
    return NULL;
}

pid_t fork(void) { errno = ENOSYS; return -1; }
int execve(const char *p, char *const a[], char *const e[]) { (void)p; (void)a; (void)e; errno = ENOSYS; return -1; }
int execv(const char *p, char *const a[]) { (void)p; (void)a; errno = ENOSYS; return -1; }
int execvp(const char *p, char *const a[]) { (void)p; (void)a; errno = ENOSYS; return -1; }
int dup(int fd) { (void)fd; errno = ENOSYS; return -1; }
int dup2(int fd, int fd2) { (void)fd; (void)fd2; errno = ENOSYS; return -1; }
int pipe(int fds[2]) { (void)fds; errno = ENOSYS; return -1; }
int kill(pid_t pid, int sig) { (void)pid; (void)sig; errno = ENOSYS; return -1; }
int setuid(uid_t uid) { (void)uid; errno = EPERM; return -1; }
int setgid(gid_t gid) { (void)gid; errno = EPERM; return -1; }
pid_t waitpid(pid_t pid, int *status, int options) { (void)pid; (void)status; (void)options; errno = ECHILD; return -1; }
int tcgetattr(int fd, struct termios *t) { (void)fd; (void)t; errno = ENOTTY; return -1; }
int tcsetattr(int fd, int a, const struct termios *t) { (void)fd; (void)a; (void)t; errno = ENOTTY; return -1; }

void *dlopen(const char *filename, int flags) { (void)filename; (void)flags; return NULL; }
void *dlsym(void *handle, const char *symbol) { (void)handle; (void)symbol; return NULL; }
int dlclose(void *handle) { (void)handle; return -1; }
char *dlerror(void) { return (char *)"dynamic loading is not supported"; }

/* Joins a relative path to the working directory and removes ".", ".."
   and repeated slashes. */
char *realpath(const char *path, char *resolved)
{
    char tmp[PATH_MAX];
    char *out = resolved;
    size_t len = 0, n;
    const char *p, *seg;

    if (!path) {
        errno = EINVAL;
        return NULL;
    }
    if (path[0] != '/') {
        if (!getcwd(tmp, sizeof(tmp)))
            strcpy(tmp, "/");
    } else {
        tmp[0] = '\0';
    }
    n = strlen(tmp);
    if (n + strlen(path) + 2 > sizeof(tmp)) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    tmp[n] = '/';
    strcpy(tmp + n + 1, path);
    if (!out) {
        out = malloc(PATH_MAX);
        if (!out)
            return NULL;
    }
    out[0] = '\0';
    for (p = tmp; *p;) {
        while (*p == '/')
            p++;
        seg = p;
        while (*p && *p != '/')
            p++;
        n = p - seg;
        if (n == 0 || (n == 1 && seg[0] == '.'))
            continue;
        if (n == 2 && seg[0] == '.' && seg[1] == '.') {
            while (len > 0 && out[len - 1] != '/')
                len--;
            if (len > 0)
                len--;
            out[len] = '\0';
            continue;
        }
        if (len + n + 2 > PATH_MAX) {
            if (out != resolved)
                free(out);
            errno = ENAMETOOLONG;
            return NULL;
        }
        out[len++] = '/';
        memcpy(out + len, seg, n);
        len += n;
        out[len] = '\0';
    }
    if (len == 0) {
        out[0] = '/';
        out[1] = '\0';
    }
    return out;
}

/* Symbolic links are not offered to scripts: the sandbox follows none. */
ssize_t readlink(const char *restrict path, char *restrict buf, size_t len)
{
    (void)path; (void)buf; (void)len;
    errno = ENOTSUP;
    return -1;
}

int symlink(const char *target, const char *path)
{
    (void)target; (void)path;
    errno = ENOTSUP;
    return -1;
}
