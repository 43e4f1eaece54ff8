// Public header.
/// @file
/// ynet.hpp: C++ over the C interface (ynet.h), header-only.
///
/// Compiled into the application, with the application's compiler and
/// standard library (C++17 or later), so it works against the DLL whatever
/// built the DLL: only the C functions of ynet.h cross between the two.
///
///       ynet::Stack stack;                          // ynet_stack_start ... stop
///       ynet::Client client([](ynet::Client&, const ynet::Message& m) {
///           std::printf("%.*s\n", int(m.body.size()), m.body.data());
///           return 0;                               // keep receiving
///       });
///       if (auto r = client.connect("127.0.0.1:7000"); !r) std::puts(r.text.c_str());
///       client.send(1, 2, YNET_FLAG_REQUEST, "hello");
///
/// Errors are results (ynet::Result: a code and the text of ynet_last_error),
/// never exceptions; an exception thrown by a handler is caught before it
/// reaches the library: from on_message it cuts the connection, from the
/// other handlers it is dropped. Threads and what a handler may call: as
/// ynet.h says. A Client is neither copied nor moved (the library holds its
/// address until it is destroyed).
#pragma once

#include "ynet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

/// C++ over the C interface of ynet.h, compiled into the application.
namespace ynet {

/// The result of a call: YNET_OK, or a YNET_E_* code and why.
struct Result {
    int32_t code = YNET_OK; ///< YNET_OK or a negative YNET_E_* code
    std::string text;       ///< why it failed, empty on success

    /// True on success.
    explicit operator bool() const { return code == YNET_OK; }
    /// The result of a C call that returned code, on the thread that made it
    /// (the text is ynet_last_error's).
    static Result Of(int32_t code) { return code == YNET_OK ? Result{} : Result{code, ynet_last_error()}; }
};

/// One received message; body is valid only during the handler's call.
struct Message {
    uint32_t mainId;       ///< 0-63
    uint32_t assistantId;  ///< 0-255
    uint32_t flags;        ///< YNET_FLAG_* set in the head
    std::string_view body; ///< unscrambled, 0 to 1436 bytes
};

class Client;

/// A received message; a non-zero result cuts the connection.
using MessageHandler = std::function<int32_t(Client&, const Message&)>;

/// The other callbacks, all optional.
struct Handlers {
    std::function<void(Client&)> onCut;                   ///< the connection is cut (on_cut)
    std::function<void(Client&)> onThreadBegin;           ///< the receive thread begins (on_thread_begin)
    std::function<void(Client&)> onThreadEnd;             ///< the receive thread ends (on_thread_end)
    std::function<void(Client&, uint32_t what)> onNotify; ///< YNET_NOTIFY_*
    void* window = nullptr;                               ///< HWND for the posted notifications
    uint32_t windowMessage = 0;                           ///< the message number they are posted as
};

/// How Client::connect reaches the server: ynet_connect_options.
struct ConnectOptions {
    uint32_t proxyType = YNET_PROXY_NONE; ///< YNET_PROXY_NONE, _SOCKS4, _SOCKS5 or _HTTP
    std::string proxy;                    ///< "a.b.c.d:port"
    const char* user = nullptr;           ///< SOCKS5 or HTTP user name, or null for none
    const char* password = nullptr;       ///< SOCKS5 or HTTP password, or null for none
    uint32_t timeoutMs = 0;               ///< bound on the connect and the handshake; 0: none
};

/// The socket stack for the scope of the object.
class Stack {
public:
    Stack() : m_Result(Result::Of(ynet_stack_start())) {}
    ~Stack() {
        if (m_Result)
            ynet_stack_stop();
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    /// Whether ynet_stack_start succeeded, and why not.
    const Result& result() const { return m_Result; }

private:
    Result m_Result;
};

/// A client (ynet_client) whose callbacks are C++ callables.
class Client {
public:
    /// A client, not yet connected (ynet_client_new); see created().
    explicit Client(MessageHandler onMessage, Handlers handlers = {})
        : m_OnMessage(std::move(onMessage)), m_Handlers(std::move(handlers)) {
        ynet_callbacks callbacks{};
        callbacks.size = sizeof(callbacks);
        callbacks.user = this;
        callbacks.on_message = m_OnMessage ? &OnMessage : nullptr;
        callbacks.on_cut = &OnCut;
        callbacks.on_thread_begin = &OnThreadBegin;
        callbacks.on_thread_end = &OnThreadEnd;
        callbacks.on_notify = &OnNotify;
        callbacks.window = m_Handlers.window;
        callbacks.window_message = m_Handlers.windowMessage;
        m_Created = Result::Of(ynet_client_new(&callbacks, &m_Handle));
    }
    /// Ends the connection and waits for the receive thread (never call it
    /// from this client's own handlers).
    ~Client() {
        if (m_Handle != nullptr)
            ynet_client_destroy(m_Handle);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Whether the constructor made a client, and why not.
    const Result& created() const { return m_Created; }
    /// The C handle, for the functions of ynet.h.
    ynet_client* handle() const { return m_Handle; }

    /// ynet_client_connect: to server "a.b.c.d:port", directly or as options say.
    Result connect(const std::string& server, const ConnectOptions& options = {}) {
        ynet_connect_options o{sizeof(o),    options.proxyType, options.proxy.c_str(),
                               options.user, options.password,  options.timeoutMs};
        return Result::Of(ynet_client_connect(m_Handle, server.c_str(), &o));
    }
    /// ynet_client_connect_url: to target "host:port", "a.b.c.d:port" or
    /// "[v6]:port", directly (empty proxyUrl) or through a proxy URL such as
    /// "socks5h://user:password@127.0.0.1:1080" or "http://127.0.0.1:8888".
    Result connectUrl(const std::string& target, const std::string& proxyUrl = {}, uint32_t timeoutMs = 0) {
        return Result::Of(ynet_client_connect_url(m_Handle, target.c_str(),
                                                  proxyUrl.empty() ? nullptr : proxyUrl.c_str(), timeoutMs));
    }
    /// ynet_client_set_nodelay: for the connections made after the call.
    Result setNoDelay(bool on) { return Result::Of(ynet_client_set_nodelay(m_Handle, on ? 1 : 0)); }
    /// ynet_client_set_keepalive: idleMs 0 turns it off; for the connections made after the call.
    Result setKeepAlive(uint32_t idleMs, uint32_t intervalMs = 10000, uint32_t count = 6) {
        return Result::Of(ynet_client_set_keepalive(m_Handle, idleMs, intervalMs, count));
    }
    /// ynet_client_send: one message; any thread.
    Result send(uint32_t mainId, uint32_t assistantId, uint32_t flags, std::string_view body) {
        return Result::Of(
            ynet_client_send(m_Handle, mainId, assistantId, flags, body.data(), static_cast<int32_t>(body.size())));
    }
    /// ynet_client_reconnect.
    Result reconnect() { return Result::Of(ynet_client_reconnect(m_Handle)); }
    /// ynet_client_disconnect.
    Result disconnect() { return Result::Of(ynet_client_disconnect(m_Handle)); }
    /// ynet_client_release.
    Result release() { return Result::Of(ynet_client_release(m_Handle)); }
    /// ynet_client_wait_release.
    Result waitRelease() { return Result::Of(ynet_client_wait_release(m_Handle)); }
    /// Whether ynet_client_is_connected answers 1.
    bool connected() const { return ynet_client_is_connected(m_Handle) == 1; }

private:
    static Client& Self(void* user) { return *static_cast<Client*>(user); }

    static int32_t YNET_CALL OnMessage(void* user, ynet_client*, uint32_t mainId, uint32_t assistantId, uint32_t flags,
                                       const uint8_t* body, int32_t length) {
        try {
            Message message{mainId, assistantId, flags,
                            std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(length))};
            return Self(user).m_OnMessage(Self(user), message);
        } catch (...) {
            return 1; // a handler that throws cuts its connection
        }
    }
    template <typename F, typename... A> static void Call(F& handler, A&&... args) {
        try {
            if (handler)
                handler(std::forward<A>(args)...);
        } catch (...) {
        }
    }
    static void YNET_CALL OnCut(void* user, ynet_client*) { Call(Self(user).m_Handlers.onCut, Self(user)); }
    static void YNET_CALL OnThreadBegin(void* user, ynet_client*) {
        Call(Self(user).m_Handlers.onThreadBegin, Self(user));
    }
    static void YNET_CALL OnThreadEnd(void* user, ynet_client*) { Call(Self(user).m_Handlers.onThreadEnd, Self(user)); }
    static void YNET_CALL OnNotify(void* user, ynet_client*, uint32_t what) {
        Call(Self(user).m_Handlers.onNotify, Self(user), what);
    }

    MessageHandler m_OnMessage;
    Handlers m_Handlers;
    ynet_client* m_Handle = nullptr;
    Result m_Created;
};

/// The head and scrambler helpers: ynet_head_pack, ynet_head_unpack,
/// ynet_encode, ynet_decode and ynet_version.
///@{
inline Result PackHead(const ynet_head& head, uint8_t bytes[4]) {
    return Result::Of(ynet_head_pack(&head, bytes));
}
inline Result UnpackHead(const uint8_t bytes[4], ynet_head& head) {
    return Result::Of(ynet_head_unpack(bytes, &head));
}
inline Result Encode(uint8_t* body, int32_t length) {
    return Result::Of(ynet_encode(body, length));
}
inline Result Decode(uint8_t* body, int32_t length) {
    return Result::Of(ynet_decode(body, length));
}
inline uint32_t Version() {
    return ynet_version();
}
///@}

} // namespace ynet
