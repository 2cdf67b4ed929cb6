/* A host program for the Chromium bridge's tests, written in C as the host
 * app's side of the interface is: it loads the library named by
 * QM_CHROMIUM_BRIDGE_LIBRARY with dlopen and answers one command per line of
 * standard input with one JSON line on standard output.
 *
 * Commands: abi, constants, load, install, initialized, lasterror,
 * init <path> (init_null for NULL), create <url> (create_null), null_handles,
 * shutdown, begin_shutdown, control <json>, thread <command> (the command on
 * a new thread). Started with the single argument
 * "--prepare-chromium-safe-storage" it prepares the keychain key and exits
 * with the result, as the host app must. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "chromium_bridge/include/quillmoret_chromium_bridge.h"

static void *library;

static void *symbol(const char *name) {
  void *found = dlsym(library, name);
  if (!found) {
    fprintf(stderr, "bridge_host: missing symbol %s\n", name);
    exit(3);
  }
  return found;
}

#define CALL(type, name) ((type)symbol(#name))

typedef const char *(*control_fn)(const char *);
typedef const char *(*string_fn)(const void *);

struct text {
  char *data;
  size_t length, capacity;
};

static void append(struct text *t, const char *format, ...) {
  va_list args;
  for (;;) {
    size_t room = t->capacity - t->length;
    va_start(args, format);
    int n = vsnprintf(t->data ? t->data + t->length : NULL, room, format, args);
    va_end(args);
    if (n < 0) return;
    if ((size_t)n < room) {
      t->length += (size_t)n;
      return;
    }
    t->capacity = t->capacity * 2 + (size_t)n + 64;
    t->data = realloc(t->data, t->capacity);
  }
}

static void append_string(struct text *t, const char *s) {
  append(t, "\"");
  for (; s && *s; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') append(t, "\\%c", c);
    else if (c < 0x20) append(t, "\\u%04x", c);
    else append(t, "%c", c);
  }
  append(t, "\"");
}

static void bool_result(struct text *out, bool value) {
  append(out, "{\"value\":%s,\"error\":", value ? "true" : "false");
  append_string(out, CALL(const char *(*)(void), QuillmoretChromiumLastError)());
  append(out, "}");
}

static void run_command(const char *line, struct text *out);

struct thread_job {
  const char *line;
  struct text out;
};

static void *thread_main(void *argument) {
  struct thread_job *job = argument;
  run_command(job->line, &job->out);
  return NULL;
}

static void run_command(const char *line, struct text *out) {
  const char *space = strchr(line, ' ');
  size_t word = space ? (size_t)(space - line) : strlen(line);
  const char *rest = space ? space + 1 : "";
#define IS(name) (word == strlen(name) && strncmp(line, name, word) == 0)
  string_fn utf8 = CALL(string_fn, qm_platform_string_utf8);
  if (IS("abi")) {
    append(out, "{\"value\":%d}", (int)CALL(int32_t (*)(void), QuillmoretChromiumBridgeABIVersion)());
  } else if (IS("constants")) {
    NSString *const *domain = CALL(NSString *const *, QuillmoretChromiumRuntimeErrorDomain);
    NSString *const *service = CALL(NSString *const *, QuillmoretChromiumSafeStorageService);
    append(out, "{\"domain\":");
    append_string(out, utf8(*domain));
    append(out, ",\"service\":");
    append_string(out, utf8(*service));
    append(out, ",\"resolved\":");
    append_string(out, utf8(CALL(NSString *(*)(void), QuillmoretChromiumResolvedSafeStorageService)()));
    append(out, "}");
  } else if (IS("load")) {
    bool_result(out, CALL(bool (*)(void), QuillmoretChromiumLoadFrameworkBeforeMain)());
  } else if (IS("install")) {
    bool_result(out, CALL(bool (*)(void), QuillmoretChromiumInstallApplication)());
  } else if (IS("initialized")) {
    append(out, "{\"value\":%s}", CALL(bool (*)(void), QuillmoretChromiumIsInitialized)() ? "true" : "false");
  } else if (IS("lasterror")) {
    append(out, "{\"value\":");
    append_string(out, CALL(const char *(*)(void), QuillmoretChromiumLastError)());
    append(out, "}");
  } else if (IS("init") || IS("init_null")) {
    int32_t result = CALL(int32_t (*)(const char *), QuillmoretChromiumInitialize)(IS("init") ? rest : NULL);
    append(out, "{\"value\":%d,\"error\":", (int)result);
    append_string(out, CALL(const char *(*)(void), QuillmoretChromiumLastError)());
    append(out, "}");
  } else if (IS("create") || IS("create_null")) {
    typedef void *(*create_fn)(const char *, const char *, QuillmoretChromiumStateCallback, void *,
                               QuillmoretChromiumDevToolsCallback, void *);
    void *browser = CALL(create_fn, QuillmoretChromiumBrowserCreate)(IS("create") ? rest : NULL, NULL, NULL, NULL,
                                                                     NULL, NULL);
    bool_result(out, browser != NULL);
  } else if (IS("null_handles")) {
    bool any = false;
    char byte = '{';
    any |= CALL(NSView *(*)(void *), QuillmoretChromiumBrowserCopyView)(NULL) != NULL;
    any |= CALL(bool (*)(void *), QuillmoretChromiumBrowserIsReady)(NULL);
    CALL(void (*)(void *, const char *), QuillmoretChromiumBrowserNavigate)(NULL, "about:blank");
    CALL(void (*)(void *), QuillmoretChromiumBrowserGoBack)(NULL);
    CALL(void (*)(void *), QuillmoretChromiumBrowserGoForward)(NULL);
    CALL(void (*)(void *), QuillmoretChromiumBrowserReload)(NULL);
    CALL(void (*)(void *), QuillmoretChromiumBrowserStop)(NULL);
    any |= CALL(bool (*)(void *, const void *, size_t), QuillmoretChromiumBrowserSendDevToolsMessage)(NULL, &byte, 1);
    CALL(void (*)(void *, QuillmoretChromiumPopupStateCallback, void *, QuillmoretChromiumPopupDevToolsCallback,
                  void *),
         QuillmoretChromiumBrowserSetPopupCallbacks)(NULL, NULL, NULL, NULL, NULL);
    any |= CALL(bool (*)(void *, int64_t), QuillmoretChromiumBrowserPopupIsReady)(NULL, 1);
    any |= CALL(bool (*)(void *, int64_t, const void *, size_t), QuillmoretChromiumBrowserPopupSendDevToolsMessage)(
        NULL, 1, &byte, 1);
    any |= CALL(bool (*)(void *, int64_t), QuillmoretChromiumBrowserPopupFocus)(NULL, 1);
    any |= CALL(bool (*)(void *, int64_t), QuillmoretChromiumBrowserPopupClose)(NULL, 1);
    CALL(void (*)(void *), QuillmoretChromiumBrowserClose)(NULL);
    CALL(void (*)(void *, bool), QuillmoretChromiumBrowserSetFocusAllowed)(NULL, true);
    any |= CALL(void *(*)(void *), QuillmoretChromiumBrowserRetain)(NULL) != NULL;
    CALL(void (*)(void *), QuillmoretChromiumBrowserRelease)(NULL);
    append(out, "{\"value\":%s}", any ? "true" : "false");
  } else if (IS("shutdown")) {
    bool_result(out, CALL(bool (*)(void), QuillmoretChromiumShutdown)());
  } else if (IS("begin_shutdown")) {
    bool_result(out, CALL(bool (*)(QuillmoretChromiumShutdownCompletion, void *), QuillmoretChromiumBeginShutdown)(
                         NULL, NULL));
  } else if (IS("control")) {
    append(out, "%s", CALL(control_fn, qm_platform_control)(rest));
  } else if (IS("thread")) {
    pthread_t thread;
    struct thread_job job = {rest, {NULL, 0, 0}};
    pthread_create(&thread, NULL, thread_main, &job);
    pthread_join(thread, NULL);
    append(out, "%s", job.out.data ? job.out.data : "{}");
    free(job.out.data);
  } else {
    append(out, "{\"error\":\"unknown command\"}");
  }
#undef IS
}

int main(int argc, char **argv) {
  const char *path = getenv("QM_CHROMIUM_BRIDGE_LIBRARY");
  library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (!library) {
    fprintf(stderr, "bridge_host: cannot load the library: %s\n", path ? dlerror() : "QM_CHROMIUM_BRIDGE_LIBRARY unset");
    return 3;
  }
  if (argc == 2 && strcmp(argv[1], "--prepare-chromium-safe-storage") == 0) {
    return (int)CALL(int32_t (*)(void), QuillmoretChromiumPrepareSafeStorageForStartup)();
  }
  char *line = NULL;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) > 0) {
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    struct text out = {NULL, 0, 0};
    run_command(line, &out);
    printf("%s\n", out.data ? out.data : "{}");
    fflush(stdout);
    free(out.data);
  }
  free(line);
  return 0;
}
