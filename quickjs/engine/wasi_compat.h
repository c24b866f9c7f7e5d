/* Included before every engine source built for WASI: declares what the
   engine's standard library calls and WASI preview 1 cannot offer
   (processes, pipes, user ids, shell commands). wasi_compat.c answers each
   with an error, as WASI programs do; realpath resolves lexically. */
#ifndef QJS_WASI_COMPAT_H
#define QJS_WASI_COMPAT_H

/* Symbolic links are not offered to scripts (the sandbox follows none out of a mount): the
   library's readlink and symlink are replaced by ones that fail. */
#define readlink qjs_compat_readlink
#define symlink qjs_compat_symlink

#include <malloc.h>
#include <stdio.h>
#include <sys/types.h>

FILE *popen(const char *command, const char *type);
int pclose(FILE *stream);
char *realpath(const char *path, char *resolved);
pid_t fork(void);
int execve(const char *path, char *const argv[], char *const envp[]);
int execv(const char *path, char *const argv[]);
int execvp(const char *file, char *const argv[]);
int dup(int fd);
int dup2(int fd, int fd2);
int pipe(int fds[2]);
int kill(pid_t pid, int sig);
int setuid(uid_t uid);
int setgid(gid_t gid);

#endif
