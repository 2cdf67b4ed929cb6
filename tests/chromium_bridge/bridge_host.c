/* A host program for the Chromium bridge's tests, written in C as the host
 * app's side of the interface is: it loads the library named by
 * QM_CHROMIUM_BRIDGE_LIBRARY with dlopen and answers one command per line of
 * standard input with one JSON line on standard output.
 *
 * Commands: abi, constants, load, install, initialized, lasterror,
 * init <path> (init_null for NULL), create <url> (create_null), null_handles,
 * shutdown, begin_shutdown, control <json>, thread <command> (the command on
 * a new thread), background <command> (the command on a new thread while
 * this one runs the main loop), prepare (the keychain key, in this
 * process), begin_prepare (starts the probe).
 *
 * Browsers: open <profile> <url> creates one with recording callbacks
 * ("-" for NULL, "~" for an empty text) and answers its number n (0 when
 * refused) with the events of the call; navigate <n> <url> (navigate_null
 * <n>), back, forward, reload, stop, close, retain, release <n>; focus <n>
 * <0|1>; ready <n>; devtools <n> <message>; view <n> (the container view
 * was handed out); events answers and forgets what the callbacks recorded:
 * {"browser", "kind": "state" | "devtools", ..., "main": on the main
 * thread}. Started with the single argument
 * "--prepare-chromium-safe-storage" it prepares the keychain key and exits
 * with the result, as the host app must; QM_BRIDGE_HOST_PREPARE set to
 * "exit:<n>" makes it exit with n at once instead, "sleep:<s>" sleeps s
 * seconds first. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "chromium_bridge/include/quillmoret_chromium_bridge.h"

/* Runs a command loop: main reads a line, run_command carries it out and builds a reply, and main
   prints and flushes that reply before it reads the next line. Library functions and constants are
   looked up by name at the moment of use. The callbacks given to browsers write into one shared
   buffer, which the open and events commands empty. Browsers are kept in a table and addressed by
   number. The library and the main thread's identity must be set before a command runs, so main
   does both first. */
static void *library;
/* Set at the start of main and compared in record_start, which is how an event tells whether its
   callback came on the main thread. */
static pthread_t main_thread;

/* Never returns NULL: a missing name ends the process with status 3, the same status main gives
   when the library cannot be loaded. Callers can therefore use the result without a check. */
static void *symbol(const char *name) {
  void *found = dlsym(library, name);
  if (!found) {
    fprintf(stderr, "bridge_host: missing symbol %s\n", name);
    exit(3);
  }
  return found;
}

/* The name is turned into a string, so the compiler does not compare the given type with the
   header; the two must be kept in step by hand. For a function the result is called directly. For
   an exported variable it is the variable's address. */
#define CALL(type, name) ((type)symbol(#name))

typedef const char *(*control_fn)(const char *);
typedef const char *(*string_fn)(const void *);

/* A growing string. All zeros is a valid empty value, with data NULL until the first append.
   length leaves out the terminating NUL, and whoever declares the struct frees data. */
struct text {
  char *data;
  size_t length, capacity;
};

/* Formats into the free room and retries after growing when the text did not fit. On an empty
   buffer, two characters first meet room 0, so capacity becomes 0 * 2 + 2 + 64 = 66 and the second
   pass stores them with length 2. A format error leaves length as it was. */
static void append(struct text *t, const char *format, ...) {
  va_list args;
  for (;;) {
    size_t room = t->capacity - t->length;
    /* vsnprintf uses up the argument list, so each pass has to start it again. */
    va_start(args, format);
    int n = vsnprintf(t->data ? t->data + t->length : NULL, room, format, args);
    va_end(args);
    if (n < 0) return;
    /* n does not count the terminating NUL, so n equal to room would already have cut off the last
       character. */
    if ((size_t)n < room) {
      t->length += (size_t)n;
      return;
    }
    /* The room after growing is at least n + 64, so the next pass fits. Doubling keeps the number
       of reallocations low when text arrives one character at a time, as it does from
       append_bytes. */
    t->capacity = t->capacity * 2 + (size_t)n + 64;
    t->data = realloc(t->data, t->capacity);
  }
}

static void append_bytes(struct text *t, const char *s, size_t length) {
  append(t, "\"");
  for (size_t i = 0; s && i < length; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') append(t, "\\%c", c);
    else if (c < 0x20) append(t, "\\u%04x", c);
    else append(t, "%c", c);
  }
  append(t, "\"");
}

/* NULL and the empty text both come out as "", so a reply cannot tell them apart. */
static void append_string(struct text *t, const char *s) { append_bytes(t, s, s ? strlen(s) : 0); }

/* Bounds the successful opens over the life of the process, not the browsers alive at once,
   because numbers are not reused. */
#define MAX_BROWSERS 64
/* Index 0 stays unused, so a browser's number is its index and 0 can mean refused. Closing or
   releasing a browser does not clear its entry. */
static void *browsers[MAX_BROWSERS + 1];
static int browser_count;
static struct text recorded; /* the callbacks' events, comma-separated */

/* Writes the comma and the opening fields but leaves the object open: the calling callback adds
   its own fields and the closing brace. The context is the browser's number itself, cast to a
   pointer, not an address. */
static void record_start(intptr_t browser, const char *kind) {
  if (recorded.length) append(&recorded, ",");
  append(&recorded, "{\"browser\":%d,\"kind\":\"%s\",\"main\":%s", (int)browser, kind,
         pthread_equal(pthread_self(), main_thread) ? "true" : "false");
}

static void on_state(void *context, const char *url, const char *title, bool isLoading, bool canGoBack,
                     bool canGoForward, double progress) {
  record_start((intptr_t)context, "state");
  append(&recorded, ",\"url\":");
  append_string(&recorded, url);
  append(&recorded, ",\"title\":");
  append_string(&recorded, title);
  /* Seventeen significant digits are enough for a double to read back as the same value, so a test
     can compare progress exactly. */
  append(&recorded, ",\"isLoading\":%s,\"canGoBack\":%s,\"canGoForward\":%s,\"progress\":%.17g}",
         isLoading ? "true" : "false", canGoBack ? "true" : "false", canGoForward ? "true" : "false", progress);
}

/* The message is stored as a JSON string and not parsed, so a test sees the very text that was
   delivered. */
static void on_devtools(void *context, const void *bytes, size_t length) {
  record_start((intptr_t)context, "devtools");
  append(&recorded, ",\"message\":");
  append_bytes(&recorded, bytes, length);
  append(&recorded, "}");
}

/* The recorded events as a JSON array; forgets them. */
static void take_events(struct text *out) {
  append(out, "[%s]", recorded.data ? recorded.data : "");
  /* Only the length is reset; the allocation is kept for later events. */
  recorded.length = 0;
  /* The buffer is printed as a C string, so without this NUL a second take with no new events
     would show the old ones again. */
  if (recorded.data) recorded.data[0] = '\0';
}

/* The browser numbered by the text at `*rest`, moving past it; NULL when
 * there is none. */
static void *browser_at(const char **rest) {
  char *end = NULL;
  long n = strtol(*rest, &end, 10);
  *rest = *end == ' ' ? end + 1 : end;
  /* Text without digits parses as 0 and fails the lower bound. With two browsers open, 3 fails the
     upper one. */
  return n >= 1 && n <= browser_count ? browsers[n] : NULL;
}

/* A word on a command line cannot itself be NULL or empty, so two marks stand for those cases. */
static const char *nullable(const char *word) {
  if (strcmp(word, "-") == 0) return NULL;
  if (strcmp(word, "~") == 0) return "";
  return word;
}

/* The value is worked out by the caller before this runs, so the error text read here is the one
   left after the call being reported. */
static void bool_result(struct text *out, bool value) {
  append(out, "{\"value\":%s,\"error\":", value ? "true" : "false");
  append_string(out, CALL(const char *(*)(void), QuillmoretChromiumLastError)());
  append(out, "}");
}

/* Declared early because thread_main calls run_command, which in turn starts thread_main. */
static void run_command(const char *line, struct text *out);

/* Lives on the stack of the run_command that starts the thread. That is enough because that call
   joins the thread before it returns. */
struct thread_job {
  const char *line;
  struct text out;
  volatile int done;
};

static void *thread_main(void *argument) {
  struct thread_job *job = argument;
  run_command(job->line, &job->out);
  /* Stored last, with release order, so that a main thread that sees it through its acquire load
     also sees the finished reply. */
  __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
  return NULL;
}

/* Splits at the first space only: the first word picks the command and everything after it is
   passed on unchanged, spaces included. The thread commands call this again with that remainder as
   a complete command. */
static void run_command(const char *line, struct text *out) {
  const char *space = strchr(line, ' ');
  size_t word = space ? (size_t)(space - line) : strlen(line);
  const char *rest = space ? space + 1 : "";
/* The lengths must match too, so "init" is not taken for "init_null" or "initialized". */
#define IS(name) (word == strlen(name) && strncmp(line, name, word) == 0)
  string_fn utf8 = CALL(string_fn, qm_platform_string_utf8);
  if (IS("abi")) {
    append(out, "{\"value\":%d}", (int)CALL(int32_t (*)(void), QuillmoretChromiumBridgeABIVersion)());
  } else if (IS("constants")) {
    /* The symbol is the address of the exported variable, so one dereference gives the string
       object. */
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
    /* A bare "init" passes an empty path, while init_null passes NULL. */
    int32_t result = CALL(int32_t (*)(const char *), QuillmoretChromiumInitialize)(IS("init") ? rest : NULL);
    append(out, "{\"value\":%d,\"error\":", (int)result);
    append_string(out, CALL(const char *(*)(void), QuillmoretChromiumLastError)());
    append(out, "}");
  } else if (IS("create") || IS("create_null")) {
    typedef void *(*create_fn)(const char *, const char *, QuillmoretChromiumStateCallback, void *,
                               QuillmoretChromiumDevToolsCallback, void *);
    /* The handle is only tested, not entered in the table, so later commands cannot reach this
       browser. */
    void *browser = CALL(create_fn, QuillmoretChromiumBrowserCreate)(IS("create") ? rest : NULL, NULL, NULL, NULL,
                                                                     NULL, NULL);
    bool_result(out, browser != NULL);
  } else if (IS("null_handles")) {
    /* Ends up true if at least one call with a NULL handle returned something. The |= operator
       does not short-circuit, so the later calls are made even after one has set it. */
    bool any = false;
    /* Gives the message calls a real address and a length of 1, so that the handle is their only
       NULL argument. */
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
  } else if (IS("prepare")) {
    append(out, "{\"value\":%d}", (int)CALL(int32_t (*)(void), QuillmoretChromiumPrepareSafeStorageForStartup)());
  } else if (IS("begin_prepare")) {
    CALL(void (*)(void), QuillmoretChromiumBeginSafeStoragePreparation)();
    append(out, "{}");
  } else if (IS("control")) {
    /* The answer is already JSON. It goes through "%s" so that a percent sign in it is not read as
       a format. */
    append(out, "%s", CALL(control_fn, qm_platform_control)(rest));
  } else if (IS("thread") || IS("background")) {
    pthread_t thread;
    struct thread_job job = {rest, {NULL, 0, 0}, 0};
    pthread_create(&thread, NULL, thread_main, &job);
    /* background: the main loop runs meanwhile, as the app's does */
    while (IS("background") && !__atomic_load_n(&job.done, __ATOMIC_ACQUIRE)) {
      /* Each pass runs the main loop for 2 ms and then looks at done again, so work the other
         thread hands to the main thread can run. The plain thread command skips this loop and
         blocks in the join. */
      CALL(control_fn, qm_platform_control)("{\"op\":\"run\",\"seconds\":0.002}");
    }
    /* Needed even once done is set, since job must outlive the thread that uses it. */
    pthread_join(thread, NULL);
    append(out, "%s", job.out.data ? job.out.data : "{}");
    free(job.out.data);
  } else if (IS("open")) {
    typedef void *(*create_fn)(const char *, const char *, QuillmoretChromiumStateCallback, void *,
                               QuillmoretChromiumDevToolsCallback, void *);
    char profile[256] = "";
    const char *space_after = strchr(rest, ' ');
    size_t length = space_after ? (size_t)(space_after - rest) : strlen(rest);
    /* A longer name is cut to 255 bytes, leaving room for the NUL. */
    if (length >= sizeof profile) length = sizeof profile - 1;
    memcpy(profile, rest, length);
    profile[length] = '\0';
    /* With no second word the URL counts as "-", so "open work" passes a NULL URL. */
    const char *url = space_after ? space_after + 1 : "-";
    int number = 0;
    if (browser_count < MAX_BROWSERS) {
      /* The number this browser will get if creation succeeds. It has to be fixed beforehand
         because the state callback can already fire during the call. */
      void *context = (void *)(intptr_t)(browser_count + 1);
      /* The library takes the URL first and the profile second, the reverse of the command's
         order. */
      void *browser = CALL(create_fn, QuillmoretChromiumBrowserCreate)(nullable(url), nullable(profile), on_state,
                                                                       context, on_devtools, context);
      if (browser) {
        /* Counted only on success, so a refused open uses up no number and the next one gets it. */
        browsers[++browser_count] = browser;
        number = browser_count;
      }
    }
    append(out, "{\"value\":%d,\"error\":", number);
    append_string(out, CALL(const char *(*)(void), QuillmoretChromiumLastError)());
    append(out, ",\"events\":");
    /* Takes everything still recorded, so events that no earlier command collected come out here
       as well. */
    take_events(out);
    append(out, "}");
  } else if (IS("events")) {
    append(out, "{\"events\":");
    take_events(out);
    append(out, "}");
  } else if (IS("navigate") || IS("navigate_null")) {
    void *browser = browser_at(&rest);
    CALL(void (*)(void *, const char *), QuillmoretChromiumBrowserNavigate)(browser, IS("navigate") ? rest : NULL);
    append(out, "{}");
  } else if (IS("back") || IS("forward") || IS("reload") || IS("stop") || IS("close") || IS("release")) {
    /* An unknown number becomes NULL and is passed on as such. release leaves the table entry in
       place, so a script should not use the number again after giving up its last reference. */
    void *browser = browser_at(&rest);
    if (IS("back")) CALL(void (*)(void *), QuillmoretChromiumBrowserGoBack)(browser);
    if (IS("forward")) CALL(void (*)(void *), QuillmoretChromiumBrowserGoForward)(browser);
    if (IS("reload")) CALL(void (*)(void *), QuillmoretChromiumBrowserReload)(browser);
    if (IS("stop")) CALL(void (*)(void *), QuillmoretChromiumBrowserStop)(browser);
    if (IS("close")) CALL(void (*)(void *), QuillmoretChromiumBrowserClose)(browser);
    if (IS("release")) CALL(void (*)(void *), QuillmoretChromiumBrowserRelease)(browser);
    append(out, "{}");
  } else if (IS("retain")) {
    void *browser = browser_at(&rest);
    /* Reports whether retain handed back the same pointer it was given. */
    bool same = CALL(void *(*)(void *), QuillmoretChromiumBrowserRetain)(browser) == browser;
    append(out, "{\"value\":%s}", same ? "true" : "false");
  } else if (IS("focus")) {
    void *browser = browser_at(&rest);
    /* "0" or text without digits means not allowed; another number means allowed. */
    CALL(void (*)(void *, bool), QuillmoretChromiumBrowserSetFocusAllowed)(browser, atoi(rest) != 0);
    append(out, "{}");
  } else if (IS("ready")) {
    void *browser = browser_at(&rest);
    append(out, "{\"value\":%s}", CALL(bool (*)(void *), QuillmoretChromiumBrowserIsReady)(browser) ? "true" : "false");
  } else if (IS("devtools")) {
    void *browser = browser_at(&rest);
    bool sent = CALL(bool (*)(void *, const void *, size_t), QuillmoretChromiumBrowserSendDevToolsMessage)(
        browser, rest, strlen(rest));
    append(out, "{\"value\":%s}", sent ? "true" : "false");
  } else if (IS("view")) {
    void *browser = browser_at(&rest);
    NSView *view = CALL(NSView *(*)(void *), QuillmoretChromiumBrowserCopyView)(browser);
    /* The copied view comes with a reference that must be given back. Afterwards the pointer is
       only compared with NULL, not followed. */
    if (view) CALL(void (*)(const void *), qm_platform_release)(view);
    append(out, "{\"value\":%s}", view ? "true" : "false");
  } else {
    append(out, "{\"error\":\"unknown command\"}");
  }
#undef IS
}

int main(int argc, char **argv) {
  main_thread = pthread_self();
  const char *path = getenv("QM_CHROMIUM_BRIDGE_LIBRARY");
  /* RTLD_NOW makes unresolved functions fail here instead of at a later call. RTLD_LOCAL keeps the
     library's symbols out of the global scope, so they are reached through dlsym on this handle. */
  library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (!library) {
    fprintf(stderr, "bridge_host: cannot load the library: %s\n", path ? dlerror() : "QM_CHROMIUM_BRIDGE_LIBRARY unset");
    return 3;
  }
  /* Checked after the library is loaded, so even a scripted exit first needs a library that loads. */
  if (argc == 2 && strcmp(argv[1], "--prepare-chromium-safe-storage") == 0) {
    const char *scripted = getenv("QM_BRIDGE_HOST_PREPARE");
    /* "exit:1" ends the process with status 1 without calling the preparation function. */
    if (scripted && strncmp(scripted, "exit:", 5) == 0) return atoi(scripted + 5);
    /* Only delays: the real preparation still follows and its result becomes the exit status. */
    if (scripted && strncmp(scripted, "sleep:", 6) == 0) sleep((unsigned)atoi(scripted + 6));
    return (int)CALL(int32_t (*)(void), QuillmoretChromiumPrepareSafeStorageForStartup)();
  }
  char *line = NULL;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) > 0) {
    /* A last line without a newline is accepted as well, since only a newline is cut off. */
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    struct text out = {NULL, 0, 0};
    run_command(line, &out);
    printf("%s\n", out.data ? out.data : "{}");
    /* Standard output is fully buffered when it is a pipe, so without the flush the test would
       wait for a reply that is still held here. */
    fflush(stdout);
    free(out.data);
  }
  free(line);
  return 0;
}
