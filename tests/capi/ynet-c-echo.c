/* ynet-c-echo: the C interface (ynet.h) as a C program sees it.
 *
 *   ynet-c-echo SERVER [SOCKS5-PROXY | PROXY-URL]
 *       e.g. 127.0.0.1:7000 127.0.0.1:1080, or localhost:7000 http://127.0.0.1:3128
 *
 * SERVER alone: ynet_client_connect_url, directly. With a SOCKS5 proxy's
 * a.b.c.d:port: ynet_client_connect with its options; with a URL:
 * ynet_client_connect_url (SERVER then may be a name or [IPv6]:port).
 * The bad-argument table (every case returns its code and a text naming its
 * function), the head and scrambler helpers against known bytes, then the
 * echo exchange with an echo server: three messages out, three echoes in,
 * the callbacks refusing what would wait for their own thread, the last
 * echo's callback cutting the connection. Prints "ok" lines and exits 0,
 * or names the first failure and exits 1.
 *
 * Built twice: as ISO C99 against the C runtime (POSIX threads for the
 * wait), and with YNET_NO_CRT as a Windows program of the MSVC ABI that
 * uses no C runtime at all: its own entry point, Win32 declared here.
 */
#ifndef YNET_NO_CRT
#define _POSIX_C_SOURCE 200809L /* pthreads, clock_gettime */
#endif
#include <ynet.h>

#ifdef YNET_NO_CRT
typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, uint32_t size, uint32_t* written,
                                              void* overlapped);
__declspec(dllimport) HANDLE __stdcall CreateEventA(void* security, int manual, int initial, const char* name);
__declspec(dllimport) int __stdcall SetEvent(HANDLE event);
__declspec(dllimport) uint32_t __stdcall WaitForSingleObject(HANDLE handle, uint32_t milliseconds);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(uint32_t code);

static void Say(const char* text) {
    uint32_t length = 0, written = 0;
    while (text[length] != '\0')
        ++length;
    WriteFile(GetStdHandle((uint32_t)-11), text, length, &written, 0);
}
/* What the compiler may call for a large initialiser; volatile keeps it from calling itself. */
void* memset(void* dest, int value, __SIZE_TYPE__ count) {
    volatile unsigned char* d = (volatile unsigned char*)dest;
    while (count-- != 0)
        *d++ = (unsigned char)value;
    return dest;
}
static HANDLE g_Ended;
static void InitWait(void) {
    g_Ended = CreateEventA(0, 1, 0, 0);
}
static void Signal(void) {
    SetEvent(g_Ended);
}
static int WaitEnded(void) {
    return WaitForSingleObject(g_Ended, 10000) == 0;
}
#else
#include <pthread.h>
#include <stdio.h>
#include <time.h>

static void Say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}
static pthread_mutex_t g_Lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_Cond = PTHREAD_COND_INITIALIZER;
static int g_EndedFlag;
static void InitWait(void) {}
static void Signal(void) {
    pthread_mutex_lock(&g_Lock);
    g_EndedFlag = 1;
    pthread_cond_signal(&g_Cond);
    pthread_mutex_unlock(&g_Lock);
}
static int WaitEnded(void) {
    struct timespec until;
    int result = 0;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&g_Lock);
    while (!g_EndedFlag && result == 0)
        result = pthread_cond_timedwait(&g_Cond, &g_Lock, &until);
    result = g_EndedFlag;
    pthread_mutex_unlock(&g_Lock);
    return result;
}
#endif

static int g_Failures;

static void SayNumber(int32_t value) {
    char text[16];
    int i = 15;
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    text[i] = '\0';
    do
        text[--i] = (char)('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (value < 0)
        text[--i] = '-';
    Say(text + i);
}

static void Check(int ok, const char* what) {
    if (!ok) {
        Say("FAILED: ");
        Say(what);
        Say("\n");
        ++g_Failures;
    }
}

/* One bad-argument row: the code, and an error text that starts with the
 * called function's name ("ynet_client_send(c, ..." -> "ynet_client_send:"). */
/* [last_error] */
static void Expect(int32_t want, int32_t got, const char* call) {
    const char* text = ynet_last_error();
    int i = 0;
    while (call[i] != '(' && call[i] == text[i])
        ++i;
    if (got != want || call[i] != '(' || text[i] != ':') {
        Say("FAILED: ");
        Say(call);
        Say(" returned ");
        SayNumber(got);
        Say(", error text \"");
        Say(text);
        Say("\"\n");
        ++g_Failures;
    }
}
#define BAD(want, call) Expect(want, call, #call)
/* [last_error] */

/* ------------------------------------------------------------ callbacks */
#define MESSAGES 3
/* Each flag both set and clear in some message. */
static const uint32_t g_Flags[MESSAGES] = {YNET_FLAG_REQUEST | YNET_FLAG_ORDINAL, YNET_FLAG_RESPOND,
                                           YNET_FLAG_REQUEST | YNET_FLAG_RESPOND | YNET_FLAG_ORDINAL};
static const char* const g_Bodies[MESSAGES] = {"", "hello from C", "the third and last"};

struct Exchange {
    int32_t received, mismatched, refusedInside, cuts, begun, ended, notified[4], logLines, threads;
};

static int Same(const uint8_t* body, int32_t length, const char* expected) {
    int32_t i = 0;
    for (; i < length && expected[i] != '\0'; ++i)
        if (body[i] != (uint8_t)expected[i])
            return 0;
    return i == length && expected[i] == '\0';
}

/* [on_message] */
static int32_t YNET_CALL OnMessage(void* user, ynet_client* client, uint32_t mainID, uint32_t assistantID,
                                   uint32_t flags, const uint8_t* body, int32_t bodyLength) {
    struct Exchange* x = (struct Exchange*)user;
    int32_t n = x->received++;
    if (n >= MESSAGES || mainID != 5 || assistantID != (uint32_t)n || flags != g_Flags[n] ||
        !Same(body, bodyLength, g_Bodies[n]))
        ++x->mismatched;
    if (n == 0) /* calls that would wait for this very thread are refused */
        x->refusedInside = ynet_client_destroy(client) == YNET_E_STATE &&
                           ynet_client_wait_release(client) == YNET_E_STATE &&
                           ynet_client_connect(client, "127.0.0.1:9", 0) == YNET_E_STATE &&
                           ynet_client_connect_url(client, "127.0.0.1:9", 0, 0) == YNET_E_STATE;
    if (n + 1 == MESSAGES) /* the last echo cuts the connection: on_cut follows, then the thread ends */
        ynet_client_disconnect(client);
    return 0;
}
/* [on_message] */
static void YNET_CALL OnCut(void* user, ynet_client* client) {
    (void)client;
    ++((struct Exchange*)user)->cuts;
}
static void YNET_CALL OnBegin(void* user, ynet_client* client) {
    (void)client;
    ++((struct Exchange*)user)->begun;
}
static void YNET_CALL OnEnd(void* user, ynet_client* client) {
    (void)client;
    ++((struct Exchange*)user)->ended;
}
static void YNET_CALL OnNotify(void* user, ynet_client* client, uint32_t what) {
    struct Exchange* x = (struct Exchange*)user;
    (void)client;
    if (what < 4)
        ++x->notified[what];
    if (what == YNET_NOTIFY_THREAD_ENDED && x->notified[what] == x->threads)
        Signal();
}
static void YNET_CALL OnLog(void* user, const char* line) {
    (void)line;
    ++((struct Exchange*)user)->logLines;
}
static int32_t YNET_CALL Ignore(void* user, ynet_client* client, uint32_t mainID, uint32_t assistantID, uint32_t flags,
                                const uint8_t* body, int32_t bodyLength) {
    (void)user, (void)client, (void)mainID, (void)assistantID, (void)flags, (void)body, (void)bodyLength;
    return 0;
}

/* ------------------------------------------------------------ checks */
static void BadArguments(void) {
    ynet_callbacks ok = {sizeof(ynet_callbacks), 0, Ignore, 0, 0, 0, 0, 0, 0};
    ynet_callbacks noMessage = {sizeof(ynet_callbacks), 0, 0, 0, 0, 0, 0, 0, 0};
    ynet_callbacks small = {4, 0, Ignore, 0, 0, 0, 0, 0, 0};
    ynet_connect_options badType = {sizeof(ynet_connect_options), 7, "127.0.0.1:1080", 0, 0, 0};
    ynet_connect_options noProxy = {sizeof(ynet_connect_options), YNET_PROXY_SOCKS5, 0, 0, 0, 0};
    ynet_connect_options smallOptions = {8, YNET_PROXY_NONE, 0, 0, 0, 0};
    ynet_connect_options socks4User = {sizeof(ynet_connect_options), YNET_PROXY_SOCKS4, "127.0.0.1:1080", "u", 0, 0};
    char longUser[300];
    ynet_connect_options longCredential = {
        sizeof(ynet_connect_options), YNET_PROXY_SOCKS5, "127.0.0.1:1080", longUser, "pw", 0};
    ynet_head tooLong = {1441, 1, 0, 0}, tooShort = {3, 1, 0, 0}, badMain = {4, 64, 0, 0};
    uint8_t bytes[YNET_MAX_MESSAGE + 1] = {0};
    ynet_client *c = 0, *dead = 0, *none = 0;
    int i;
    for (i = 0; i < 299; ++i)
        longUser[i] = 'u';
    longUser[299] = '\0';
    Check(ynet_client_new(&ok, &c) == YNET_OK && ynet_client_new(&ok, &dead) == YNET_OK, "two clients");
    Check(ynet_client_destroy(dead) == YNET_OK, "destroy");

    BAD(YNET_E_ARG, ynet_client_new(0, &none));
    BAD(YNET_E_ARG, ynet_client_new(&ok, 0));
    BAD(YNET_E_ARG, ynet_client_new(&noMessage, &none));
    BAD(YNET_E_ARG, ynet_client_new(&small, &none));
    /* [connect_results] */
    BAD(YNET_E_HANDLE, ynet_client_connect(0, "127.0.0.1:7", 0));
    BAD(YNET_E_HANDLE, ynet_client_connect(dead, "127.0.0.1:7", 0));
    BAD(YNET_E_ARG, ynet_client_connect(c, 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1", 0));
    BAD(YNET_E_ARG, ynet_client_connect(c, "256.0.0.1:80", 0));
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1:65536", 0));
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1:7", &badType));
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1:7", &noProxy));
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1:7", &smallOptions));
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1:7", &longCredential));
    BAD(YNET_E_ARG, ynet_client_connect(c, "010.0.0.1:7", 0)); /* octal to some, decimal to others */
    BAD(YNET_E_ARG, ynet_client_connect(c, "127.0.0.1:7", &socks4User));
    BAD(YNET_E_FAIL, ynet_client_connect(c, "127.0.0.1:1", 0)); /* nobody listens there */
    /* [connect_results] */
    /* [connect_url_results] */
    BAD(YNET_E_HANDLE, ynet_client_connect_url(0, "127.0.0.1:7", 0, 0));
    BAD(YNET_E_HANDLE, ynet_client_connect_url(dead, "127.0.0.1:7", 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, 0, 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "localhost", 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "::1:7", 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "010.0.0.1:7", 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "bad\rname:7", 0, 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "127.0.0.1:7", "ftp://127.0.0.1:1080", 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "127.0.0.1:7", "127.0.0.1:1080", 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "127.0.0.1:7", "socks4://u:p@127.0.0.1:1080", 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "127.0.0.1:7", "socks5://u:p%00w@127.0.0.1:1080", 0));
    BAD(YNET_E_ARG, ynet_client_connect_url(c, "127.0.0.1:7", "http://127.0.0.1:3128/path", 0));
    BAD(YNET_E_FAIL, ynet_client_connect_url(c, "[::1]:7", 0, 5000)); /* a direct connection is IPv4 */
    BAD(YNET_E_FAIL, ynet_client_connect_url(c, "127.0.0.1:1", "", 5000));
    /* [connect_url_results] */
    /* [send_results] */
    BAD(YNET_E_HANDLE, ynet_client_send(0, 1, 0, 0, bytes, 1));
    BAD(YNET_E_HANDLE, ynet_client_send(dead, 1, 0, 0, bytes, 1));
    BAD(YNET_E_ARG, ynet_client_send(c, 64, 0, 0, bytes, 1));
    BAD(YNET_E_ARG, ynet_client_send(c, 1, 256, 0, bytes, 1));
    BAD(YNET_E_ARG, ynet_client_send(c, 1, 0, 8, bytes, 1));
    BAD(YNET_E_ARG, ynet_client_send(c, 1, 0, 0, bytes, YNET_MAX_BODY + 1));
    BAD(YNET_E_ARG, ynet_client_send(c, 1, 0, 0, bytes, -1));
    BAD(YNET_E_ARG, ynet_client_send(c, 1, 0, 0, 0, 5));
    BAD(YNET_E_FAIL, ynet_client_send(c, 1, 0, 0, bytes, 5)); /* not connected */
    /* [send_results] */
    BAD(YNET_E_HANDLE, ynet_client_reconnect(0));
    BAD(YNET_E_HANDLE, ynet_client_is_connected(dead));
    BAD(YNET_E_HANDLE, ynet_client_disconnect(dead));
    BAD(YNET_E_HANDLE, ynet_client_release(0));
    BAD(YNET_E_HANDLE, ynet_client_wait_release(dead));
    BAD(YNET_E_HANDLE, ynet_client_destroy(0));
    BAD(YNET_E_HANDLE, ynet_client_destroy(dead));
    BAD(YNET_E_HANDLE, ynet_client_set_nodelay(0, 1));
    BAD(YNET_E_HANDLE, ynet_client_set_nodelay(dead, 0));
    BAD(YNET_E_ARG, ynet_client_set_nodelay(c, 2));
    BAD(YNET_E_HANDLE, ynet_client_set_keepalive(dead, 1000, 1000, 2));
    BAD(YNET_E_ARG, ynet_client_set_keepalive(c, 1000, 0, 2));
    BAD(YNET_E_ARG, ynet_client_set_keepalive(c, 1000, 1000, 128));
    BAD(YNET_E_ARG, ynet_client_set_keepalive(c, 32767001, 1000, 2));
    Check(ynet_client_set_nodelay(c, 0) == YNET_OK && ynet_client_set_keepalive(c, 0, 0, 500) == YNET_OK,
          "set_nodelay off, set_keepalive off");
    /* [stop] */
    BAD(YNET_E_STATE, ynet_stack_stop()); /* c is alive */
    /* [stop] */
    BAD(YNET_E_ARG, ynet_head_pack(0, bytes));
    BAD(YNET_E_ARG, ynet_head_pack(&tooLong, bytes));
    BAD(YNET_E_ARG, ynet_head_pack(&tooShort, bytes));
    BAD(YNET_E_ARG, ynet_head_pack(&badMain, bytes));
    BAD(YNET_E_ARG, ynet_head_unpack(bytes, 0));
    BAD(YNET_E_ARG, ynet_encode(0, 4));
    BAD(YNET_E_ARG, ynet_encode(bytes, YNET_MAX_BODY + 1));
    BAD(YNET_E_ARG, ynet_decode(bytes, -1));
    Check(ynet_client_destroy(c) == YNET_OK, "destroy after the table");
}

static void Helpers(void) {
    ynet_head head = {7, 1, 2, YNET_FLAG_REQUEST}, back = {0, 0, 0, 0};
    uint8_t message[7] = {0, 0, 0, 0, 'a', 'b', 'c'};
    static const uint8_t wire[7] = {0x07, 0x00, 0x05, 0x02, 0x61, 0xAB, 0x6B};
    int i, same = 1;
    /* [head] */
    Check(ynet_head_pack(&head, message) == YNET_OK && ynet_encode(message + 4, 3) == YNET_OK, "pack, encode");
    for (i = 0; i < 7; ++i)
        same = same && message[i] == wire[i];
    Check(same, "the wire bytes of head 7/1/2/request and body \"abc\" are 07 00 05 02 61 AB 6B");
    Check(ynet_head_unpack(message, &back) == YNET_OK && back.size == 7 && back.main_id == 1 &&
              back.assistant_id == 2 && back.flags == YNET_FLAG_REQUEST,
          "unpack gives back the packed fields");
    Check(ynet_decode(message + 4, 3) == YNET_OK && message[5] == 'b' && message[6] == 'c', "decode");
    /* [head] */
}

static int IsUrl(const char* text) {
    for (; text[0] != '\0'; ++text)
        if (text[0] == ':' && text[1] == '/' && text[2] == '/')
            return 1;
    return 0;
}

static void EchoExchange(const char* server, const char* proxy) {
    /* Through a proxy, the client first connects directly: the connect
     * through the proxy then ends that connection (a second thread). A
     * reconnect repeats the route before the messages go. */
    /* [new] */
    struct Exchange x = {0, 0, 0, 0, 0, 0, {0, 0, 0, 0}, 0, 1};
    ynet_callbacks callbacks = {sizeof(ynet_callbacks), 0, OnMessage, OnCut, OnBegin, OnEnd, OnNotify, 0, 0};
    ynet_connect_options options = {sizeof(ynet_connect_options), YNET_PROXY_SOCKS5, 0, 0, 0, 5000};
    ynet_client* client = 0;
    int32_t i;
    int before;
    callbacks.user = &x;
    options.proxy = proxy;
    InitWait();
    Check(ynet_client_new(&callbacks, &client) == YNET_OK, "ynet_client_new");
    Check(ynet_client_set_nodelay(client, 1) == YNET_OK && ynet_client_set_keepalive(client, 30000, 5000, 4) == YNET_OK,
          "set_nodelay, set_keepalive");
    /* [new] */
    before = proxy != 0 && server[0] != '['; /* an IPv6 server only through the proxy */
    x.threads = before ? 2 : 1;
    if (before)
        Check(ynet_client_connect_url(client, server, 0, 5000) == YNET_OK, "the direct connect before the proxy's");
    if ((proxy == 0 || IsUrl(proxy) ? ynet_client_connect_url(client, server, proxy, 5000)
                                    : ynet_client_connect(client, server, &options)) != YNET_OK) {
        Check(0, ynet_last_error());
        ynet_client_destroy(client);
        return;
    }
    /* [exchange] */
    Check(ynet_client_is_connected(client) == 1, "connected");
    Check(ynet_client_reconnect(client) == YNET_OK, ynet_last_error());
    for (i = 0; i < MESSAGES; ++i) {
        int32_t length = 0;
        while (g_Bodies[i][length] != '\0')
            ++length;
        Check(ynet_client_send(client, 5, (uint32_t)i, g_Flags[i], g_Bodies[i], length) == YNET_OK, "ynet_client_send");
    }
    Check(WaitEnded(), "the receive thread ended within 10 s");
    Check(x.received == MESSAGES && x.mismatched == 0, "every echo arrived as sent");
    Check(x.refusedInside, "destroy, wait_release and connect from the client's own callback are refused");
    Check(x.cuts == x.threads && x.begun == x.threads && x.ended == x.threads, "a cut, begin and end per thread");
    Check(x.notified[1] == x.threads && x.notified[2] == x.threads && x.notified[3] == x.threads,
          "notifications 1, 2, 3 once per connection");
    Check(ynet_client_release(client) == YNET_OK, "ynet_client_release"); /* ends, waits for nothing */
    Check(ynet_client_wait_release(client) == YNET_OK && ynet_client_is_connected(client) == 0, "released");
    Check(ynet_client_destroy(client) == YNET_OK, "ynet_client_destroy");
    /* [exchange] */
    Say("ok: echo exchange ");
    Say("with ");
    Say(server);
    Say(proxy != 0 ? " through the proxy " : "");
    Say(proxy != 0 ? proxy : "");
    Say(", ");
    SayNumber(x.received);
    Say(" echoes\n");
}

static int Run(const char* server, const char* proxy) {
    struct Exchange logs = {0, 0, 0, 0, 0, 0, {0, 0, 0, 0}, 0, 0};
    /* [start] */
    Check(ynet_version() == YNET_VERSION, "the library's version is the header's");
    if (ynet_stack_start() != YNET_OK) {
        Say("FAILED: ynet_stack_start\n");
        return 1;
    }
    Check(ynet_set_log_sink(OnLog, &logs) == YNET_OK, "ynet_set_log_sink");
    /* [start] */
    BadArguments();
    Check(logs.logLines >= 1, "the failed connect wrote its reason to the log sink");
    Check(ynet_set_log_sink(0, 0) == YNET_OK, "ynet_set_log_sink(null)");
    Say(g_Failures == 0 ? "ok: bad-argument table\n" : "");
    Helpers();
    EchoExchange(server, proxy);
    Check(ynet_stack_stop() == YNET_OK, "ynet_stack_stop");
    return g_Failures == 0 ? 0 : 1;
}

#ifdef YNET_NO_CRT
/* The entry point: the command line is "program SERVER [PROXY]", split here. */
void __cdecl Start(void) {
    char* words[3] = {0, 0, 0};
    char* p = GetCommandLineA();
    int count = 0;
    while (*p != '\0' && count < 3) {
        char end = ' ';
        while (*p == ' ')
            ++p;
        if (*p == '"')
            end = *p++;
        if (*p == '\0')
            break;
        words[count++] = p;
        while (*p != '\0' && *p != end)
            ++p;
        if (*p != '\0')
            *p++ = '\0';
    }
    ExitProcess(count < 2 ? 2 : (uint32_t)Run(words[1], words[2]));
}
#else
int main(int argc, char** argv) {
    if (argc < 2) {
        Say("usage: ynet-c-echo SERVER [SOCKS5-PROXY | PROXY-URL]\n");
        return 2;
    }
    return Run(argv[1], argc > 2 ? argv[2] : 0);
}
#endif
