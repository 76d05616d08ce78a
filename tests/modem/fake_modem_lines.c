/* Modem lines for pseudo-terminals, for tests. Loaded with LD_PRELOAD, it
 * answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC on pseudo-terminal slaves
 * (which have no modem lines of their own), keeping DTR and RTS per terminal.
 * A terminal's lines start raised, as a port's driver raises them on open,
 * so a test sees whether the program lowers them.
 *
 * With SONVEX_MODEM_LOG naming a file, every line change, every open and
 * every close of a slave is appended to it, one line each, stamped with
 * CLOCK_MONOTONIC in nanoseconds:
 *   <ns> open <path> <flags, hex>
 *   <ns> DTR up /dev/pts/N          <ns> RTS down /dev/pts/N
 *   <ns> close /dev/pts/N
 *
 * With SONVEX_MODEM_SIGNAL_AFTER_CLOSE set to a signal number, the close of
 * a slave starts a burst of that signal at the process, one a millisecond
 * until it ends: a signal aimed at the last moments of a run. With
 * SONVEX_MODEM_SIGNAL_FROM=settings the burst starts instead at the exit's
 * open of the settings file for writing, before the lines go down.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define PTS_MAJOR 136
#define MAX_TERMINALS 256

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
  int number;
  int bits;
} terminals[MAX_TERMINALS];
static int terminal_count;

static int pts_number(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != PTS_MAJOR) return -1;
  return (int)minor(st.st_rdev);
}

/* Appends one line; raw system calls, so the open below is not logged. */
static void log_line(const char* fmt, ...) {
  const char* path = getenv("SONVEX_MODEM_LOG");
  if (path == NULL || *path == '\0') return;
  char line[4200];
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int n = snprintf(line, sizeof line, "%lld ", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, fmt, ap);
  va_end(ap);
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  int saved = errno;
  long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (syscall(SYS_write, fd, line, (size_t)n) < 0) { /* nothing to do */ }
    syscall(SYS_close, fd);
  }
  errno = saved;
}

/* The state of terminal `number`, added raised when first seen. Under lock. */
static int* bits_of(int number) {
  for (int i = 0; i < terminal_count; ++i)
    if (terminals[i].number == number) return &terminals[i].bits;
  if (terminal_count == MAX_TERMINALS) return NULL;
  terminals[terminal_count].number = number;
  terminals[terminal_count].bits = TIOCM_DTR | TIOCM_RTS;
  return &terminals[terminal_count++].bits;
}

static void change(int number, int* bits, int wanted) {
  static const struct {
    int bit;
    const char* name;
  } lines[] = {{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}};
  for (int i = 0; i < 2; ++i) {
    if ((*bits ^ wanted) & lines[i].bit) {
      log_line("%s %s /dev/pts/%d", lines[i].name, (wanted & lines[i].bit) ? "up" : "down", number);
    }
  }
  *bits = wanted & (TIOCM_DTR | TIOCM_RTS);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
    int number = pts_number(fd);
    if (number >= 0) {
      int* p = arg;
      pthread_mutex_lock(&lock);
      int* bits = bits_of(number);
      int result = 0;
      if (bits == NULL) {
        errno = ENOMEM;
        result = -1;
      } else if (request == TIOCMGET) {
        *p = *bits;
      } else if (request == TIOCMSET) {
        change(number, bits, *p);
      } else if (request == TIOCMBIS) {
        change(number, bits, *bits | *p);
      } else {
        change(number, bits, *bits & ~*p);
      }
      pthread_mutex_unlock(&lock);
      return result;
    }
  }
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return real(fd, request, arg);
}

static void* signal_burst(void* arg) {
  const int signal_number = (int)(long)arg;
  const struct timespec ms = {0, 1000000};
  for (;;) {
    kill(getpid(), signal_number);
    nanosleep(&ms, NULL);
  }
  return NULL;
}

/* Starts the burst when `from` is the moment SONVEX_MODEM_SIGNAL_FROM names. */
static void start_signal_burst(const char* from) {
  const char* value = getenv("SONVEX_MODEM_SIGNAL_AFTER_CLOSE");
  const char* wanted = getenv("SONVEX_MODEM_SIGNAL_FROM");
  static int started;
  if (value == NULL || *value == '\0' || started) return;
  if (strcmp(wanted != NULL && *wanted != '\0' ? wanted : "close", from) != 0) return;
  started = 1;
  pthread_t thread;
  if (pthread_create(&thread, NULL, signal_burst, (void*)(long)atoi(value)) == 0) pthread_detach(thread);
}

int close(int fd) {
  int number = pts_number(fd);
  if (number >= 0) {
    log_line("close /dev/pts/%d", number);
    start_signal_burst("close");
  }
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  return real(fd);
}

static void note_open(const char* path, int flags) {
  log_line("open %s %x", path, flags);
  const char* name = "sonvex_prefs.set";
  const size_t length = strlen(path), name_length = strlen(name);
  if ((flags & O_ACCMODE) != O_RDONLY && length >= name_length && strcmp(path + length - name_length, name) == 0)
    start_signal_burst("settings");
}

/* Every way into open(2) that a program may take, logged, then passed on. */
#define OPEN_MODE(flags)                                  \
  mode_t mode = 0;                                        \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                  \
    va_list ap;                                           \
    va_start(ap, flags);                                  \
    mode = (mode_t)va_arg(ap, int);                       \
    va_end(ap);                                           \
  }

#define PASS_ON(name, type, ...)                          \
  static type real;                                       \
  if (real == NULL) real = (type)dlsym(RTLD_NEXT, name);  \
  return real(__VA_ARGS__);

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags)
  note_open(path, flags);
  PASS_ON("open", open_fn, path, flags, mode)
}
int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags)
  note_open(path, flags);
  PASS_ON("open64", open_fn, path, flags, mode)
}
int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags)
  note_open(path, flags);
  PASS_ON("openat", openat_fn, dir, path, flags, mode)
}
int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags)
  note_open(path, flags);
  PASS_ON("openat64", openat_fn, dir, path, flags, mode)
}
int __open_2(const char* path, int flags) {
  note_open(path, flags);
  PASS_ON("__open_2", open2_fn, path, flags)
}
int __open64_2(const char* path, int flags) {
  note_open(path, flags);
  PASS_ON("__open64_2", open2_fn, path, flags)
}
int __openat_2(int dir, const char* path, int flags) {
  note_open(path, flags);
  PASS_ON("__openat_2", openat2_fn, dir, path, flags)
}
int __openat64_2(int dir, const char* path, int flags) {
  note_open(path, flags);
  PASS_ON("__openat64_2", openat2_fn, dir, path, flags)
}
