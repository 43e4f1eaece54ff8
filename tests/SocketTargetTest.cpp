// Targets by host name, IPv4 and IPv6 literal: the exact CONNECT request of
// each address type against a scripted fake proxy (replies split into
// single bytes, the server's first message right behind them), every
// refusal (nothing sent), Reconnect repeating the request, and a direct
// connection to a name.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "client/TCPClient_Socks5.h"
#include "platform/WinApi.h"
#include "socket/ProxyUrl.h"
#include "socket/YSocketTarget.h"
#include "support/ClientHarness.h"
#include "support/LogCapture.h"
#include "support/ScriptedPeer.h"

using namespace YNet2;
using namespace YNetTest;

namespace {

using Bytes = std::vector<unsigned char>;
using Socks = TCPClient_Socks5;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line == text)
            return true;
    }
    return false;
}

const std::string kName255(255, 'n');
const Bytes kPort = {0xA1, 0xB2}; // port 41394: no two bytes alike
constexpr unsigned short kPortNumber = 0xA1B2;

TEST(SocketTargetTest, EachAddressTypeSendsItsExactRequestAndRefusalsSendNothing) {
    struct Row {
        const char* name;
        std::string host;
        unsigned short port;
        Socks::_SOCKS_TYPE type;
        Socks::_RESOLVE resolve;
        Bytes request;    // empty: refused before anything is sent
        Bytes reply;      // sent one byte per write
        std::string line; // the refusal's log line
    };
    const Bytes v5ok = {5, 0, 0, 1, 10, 0, 0, 9, 0x12, 0x34};
    const Row rows[] = {
        {"IPv4 literal, SOCKS5", "127.1.2.3", kPortNumber, Socks::SOCKS5, Socks::RESOLVE_BY_PROXY,
         Cat({{5, 1, 0, 1, 127, 1, 2, 3}, kPort}), v5ok, ""},
        {"name, SOCKS5 (socks5h)", "example.test", kPortNumber, Socks::SOCKS5, Socks::RESOLVE_BY_PROXY,
         Cat({{5, 1, 0, 3, 12}, Text("example.test"), kPort}), Cat({{5, 0, 0, 3, 4}, Text("host"), {0x12, 0x34}}),
         ""}, // a bound name in the reply
        {"255-byte name, SOCKS5", kName255, kPortNumber, Socks::SOCKS5, Socks::RESOLVE_BY_PROXY,
         Cat({{5, 1, 0, 3, 255}, Text(kName255), kPort}), v5ok, ""},
        {"IPv6 literal, SOCKS5", "[2001:db8::a:1b2]", kPortNumber, Socks::SOCKS5, Socks::RESOLVE_LOCAL,
         Cat({{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x01, 0xb2}, kPort}),
         Cat({{5, 0, 0, 4}, Bytes(16, 7), {0x12, 0x34}}), ""}, // a bound IPv6 address in the reply
        {"IPv4 literal, SOCKS4",
         "127.1.2.3",
         kPortNumber,
         Socks::SOCKS4,
         Socks::RESOLVE_BY_PROXY,
         Cat({{4, 1}, kPort, {127, 1, 2, 3, 0}}),
         {0, 90, 1, 2, 3, 4, 5, 6},
         ""},
        {"name, SOCKS4a",
         "example.test",
         kPortNumber,
         Socks::SOCKS4,
         Socks::RESOLVE_BY_PROXY,
         Cat({{4, 1}, kPort, {0, 0, 0, 1, 0}, Text("example.test"), {0}}),
         {0, 90, 1, 2, 3, 4, 5, 6},
         ""},
        {"name, resolved here", "localhost", kPortNumber, Socks::SOCKS5, Socks::RESOLVE_LOCAL,
         Cat({{5, 1, 0, 1, 127, 0, 0, 1}, kPort}), v5ok, ""},
        {"name, HTTP", "example.test", kPortNumber, Socks::HTTP, Socks::RESOLVE_BY_PROXY,
         Text("CONNECT example.test:41394 HTTP/1.1\r\nHost: example.test:41394\r\n\r\n"),
         Text("HTTP/1.1 200 OK\r\n\r\n"), ""},
        {"IPv6 literal, HTTP", "2001:db8::a:1b2", kPortNumber, Socks::HTTP, Socks::RESOLVE_BY_PROXY,
         Text("CONNECT [2001:db8::a:1b2]:41394 HTTP/1.1\r\nHost: [2001:db8::a:1b2]:41394\r\n\r\n"),
         Text("HTTP/1.0 200 OK\r\nVia: 1.0 p\r\n\r\n"), ""},
        {"256-byte name",
         kName255 + "n",
         kPortNumber,
         Socks::SOCKS5,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() host name longer than 255 bytes!"},
        {"empty name",
         "",
         kPortNumber,
         Socks::SOCKS4,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() empty host name!"},
        {"name with a NUL",
         std::string("evil\0.test", 10),
         kPortNumber,
         Socks::SOCKS4,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() host name holds a NUL byte!"},
        {"port 0",
         "example.test",
         0,
         Socks::SOCKS5,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() example.test: port 0!"},
        {"IPv6 through SOCKS4",
         "::1",
         kPortNumber,
         Socks::SOCKS4,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() IPv6 target ::1: SOCKS4 carries IPv4 addresses and names only!"},
        {"broken IPv6 literal",
         "[1::2::3]",
         kPortNumber,
         Socks::SOCKS5,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() [1::2::3] is not an IPv6 address!"},
        {"leading zero",
         "010.0.0.1",
         kPortNumber,
         Socks::SOCKS5,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() 010.0.0.1: an IPv4 address is written a.b.c.d (0-255, no leading zeros)!"},
        {"name with a CR",
         "evil\r\nX: y",
         kPortNumber,
         Socks::HTTP,
         Socks::RESOLVE_BY_PROXY,
         {},
         {},
         "TCPClient_Socks5::Init() host name evil??X: y holds a space or a control byte!"},
        {"name not found",
         "nonexistent.invalid",
         kPortNumber,
         Socks::SOCKS5,
         Socks::RESOLVE_LOCAL,
         {},
         {},
         "TCPClient_Socks5::Init() nonexistent.invalid: host not found (0x2af9)!"},
    };
    const Bytes first = WireMessage(1, 2, Text("first")); // the server's, right behind the reply
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer proxy;
        ASSERT_TRUE(proxy.Listening());
        YSocketAddr proxyAddress = proxy.Address();
        LogCapture log;
        RecordingWorker worker;
        Socks client(&worker);
        client.SetConnectTimeout(kWaitMs); // a test that fails leaves no handshake waiting
        YSocketTarget target(row.host.data(), row.host.size(), row.port);
        auto init = std::async(std::launch::async, [&] {
            return client.Init(target, row.type, &proxyAddress, nullptr, nullptr, row.resolve);
        });
        if (row.request.empty()) {
            ASSERT_EQ(std::future_status::ready, init.wait_for(std::chrono::milliseconds(kWaitMs)));
            EXPECT_EQ(E_FAIL, init.get());
            EXPECT_FALSE(proxy.HasPendingConnection(100)) << "a refused target reached the proxy";
            EXPECT_TRUE(LogHas(log.Lines(), row.line)) << row.line;
            continue;
        }
        // The request the proxy reads, the reply given in single bytes and
        // the server's first message behind it.
        auto handshake = [&] {
            Bytes got;
            bool ok = proxy.Accept() && (row.type != Socks::SOCKS5 || (proxy.Receive(3, &got) && proxy.Send({5, 0}))) &&
                      proxy.Receive(static_cast<int>(row.request.size()), &got);
            for (size_t i = 0; ok && i < row.reply.size(); ++i)
                ok = proxy.Send({row.reply[i]});
            return ok && proxy.Send(first) ? got : Bytes();
        };
        EXPECT_EQ(row.request, handshake());
        ASSERT_EQ(std::future_status::ready, init.wait_for(std::chrono::milliseconds(kWaitMs)));
        ASSERT_EQ(0, init.get());
        ASSERT_TRUE(worker.WaitForMessages(1));
        EXPECT_EQ(PlainMessage(1, 2, Text("first")), worker.Messages()[0]);
        // Reconnect repeats it: the same request (a name resolved here again).
        init = std::async(std::launch::async, [&] { return client.Reconnect(); });
        EXPECT_EQ(row.request, handshake());
        ASSERT_EQ(std::future_status::ready, init.wait_for(std::chrono::milliseconds(kWaitMs)));
        EXPECT_EQ(0, init.get());
        client.Wait_Release();
    }
}

TEST(SocketTargetTest, ADirectClientResolvesANameAndReconnectResolvesItAgain) {
    ScriptedPeer server;
    ASSERT_TRUE(server.Listening());
    const unsigned short port = ntohs(server.Address().sin_port);
    LogCapture log;
    RecordingWorker worker;
    TCPClient client(&worker);
    client.SetConnectTimeout(5000); // the bounded resolution, on a thread of its own
    ASSERT_EQ(0, client.Init(YSocketTarget("localhost", port)));
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(0, client.Reconnect());
    ASSERT_TRUE(server.Accept()); // a second connection, to the name's address
    const Bytes message = WireMessage(3, 4, Text("by name"));
    ASSERT_TRUE(server.Send(message));
    ASSERT_TRUE(worker.WaitForMessages(1));
    EXPECT_EQ(PlainMessage(3, 4, Text("by name")), worker.Messages()[0]);
    client.Wait_Release();

    struct Refusal {
        YSocketTarget target;
        const char* line;
    };
    const Refusal refusals[] = {
        {YSocketTarget("nonexistent.invalid", port), "TCPClient::Init() nonexistent.invalid: host not found (0x2af9)!"},
        {YSocketTarget("::1", port),
         "TCPClient::Init() IPv6 target ::1: a direct connection is IPv4 (reach it through a SOCKS5 proxy)!"},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(E_FAIL, client.Init(refusal.target));
        EXPECT_TRUE(LogHas(log.Lines(), refusal.line)) << refusal.line;
    }
    EXPECT_FALSE(server.HasPendingConnection(100));
}

// The text forms of a target and of a proxy URL, as the tools and the C
// interface read them: what each yields, and each refusal in words.
TEST(SocketTargetTest, TargetTextsAndProxyUrlsAreReadOneWayAndRefusedWithTheirWords) {
    struct TargetRow {
        std::string text;
        YSocketTarget::Kind kind; // NONE: refused with why
        std::string hostOrWhy;
        unsigned short port = 0;
    };
    const TargetRow targets[] = {
        {"example.org:7000", YSocketTarget::NAME, "example.org", 7000},
        {"10.0.0.1:1", YSocketTarget::IPV4, "10.0.0.1", 1},
        {"[::ffff:1.2.3.4]:65535", YSocketTarget::IPV6, "[::ffff:1.2.3.4]", 65535},
        {"example.org.:80", YSocketTarget::NAME, "example.org.", 80},
        {"example.org", YSocketTarget::NONE, "example.org is not HOST:PORT (a name, a.b.c.d or [IPv6], port 1-65535)"},
        {"example.org:65536", YSocketTarget::NONE,
         "example.org:65536 is not HOST:PORT (a name, a.b.c.d or [IPv6], port 1-65535)"},
        {"example.org:-1", YSocketTarget::NONE,
         "example.org:-1 is not HOST:PORT (a name, a.b.c.d or [IPv6], port 1-65535)"},
        {"example.org:0", YSocketTarget::NONE, "example.org: port 0"},
        {"::1:80", YSocketTarget::NONE, "::1:80: an IPv6 address goes in brackets, [ADDRESS]:PORT"},
        {"[example.org]:80", YSocketTarget::NONE, "[example.org] is not an IPv6 address"},
        {"[1::2::3]:80", YSocketTarget::NONE, "[1::2::3] is not an IPv6 address"},
        {"010.0.0.1:80", YSocketTarget::NONE,
         "010.0.0.1: an IPv4 address is written a.b.c.d (0-255, no leading zeros)"},
        {"10.1:80", YSocketTarget::NONE, "10.1: an IPv4 address is written a.b.c.d (0-255, no leading zeros)"},
        {"2130706433:80", YSocketTarget::NONE,
         "2130706433: an IPv4 address is written a.b.c.d (0-255, no leading zeros)"},
        {"a.0x7f:80", YSocketTarget::NONE, "a.0x7f: an IPv4 address is written a.b.c.d (0-255, no leading zeros)"},
        {"a b:80", YSocketTarget::NONE, "host name a b holds a space or a control byte"},
        {std::string("127.0.0.1:44\0"
                     "181",
                     16),
         YSocketTarget::NONE, "the target text holds a NUL byte"},
        {"", YSocketTarget::NONE, " is not HOST:PORT (a name, a.b.c.d or [IPv6], port 1-65535)"},
    };
    for (const TargetRow& row : targets) {
        YSocketTarget target = YSocketTarget::Parse(row.text.data(), row.text.size());
        char why[600];
        const bool refused = target.Refused(why, sizeof why);
        EXPECT_EQ(row.kind == YSocketTarget::NONE, refused) << row.text;
        if (refused) {
            EXPECT_EQ(row.hostOrWhy, why) << row.text;
        } else {
            EXPECT_EQ(row.kind, target.GetKind()) << row.text;
            EXPECT_EQ(row.hostOrWhy, target.GetHost()) << row.text;
            EXPECT_EQ(row.port, target.GetPort()) << row.text;
        }
    }

    struct UrlRow {
        std::string url;
        ProxyUrl::Scheme scheme; // NONE and a why: refused
        std::string host;        // or why
        unsigned short port = 0;
        const char* user = nullptr; // null: no credentials
        const char* password = nullptr;
    };
    const UrlRow urls[] = {
        {"", ProxyUrl::NONE, "", 0, nullptr, nullptr},
        {"socks5h://a%3Ab:p%40ss%2F%25@localhost:1081/", ProxyUrl::SOCKS5H, "localhost", 1081, "a:b", "p@ss/%"},
        {"SOCKS5://u@10.0.0.1", ProxyUrl::SOCKS5, "10.0.0.1", 1080, "u", ""},
        {"http://user:x:y@proxy.lan:3128", ProxyUrl::HTTP, "proxy.lan", 3128, "user", "x:y"},
        {"socks4a://127.0.0.1:9050", ProxyUrl::SOCKS4A, "127.0.0.1", 9050, nullptr, nullptr},
        {"socks5h://alice:s3cret%00tail@127.0.0.1:1080", ProxyUrl::NONE, "the password holds a NUL byte (%00)"},
        {"socks5://al%00ice:pw@127.0.0.1:1080", ProxyUrl::NONE, "the user name holds a NUL byte (%00)"},
        {"socks5://:pw@127.0.0.1:1080", ProxyUrl::NONE, "empty user name"},
        {"socks5://u:%4@127.0.0.1:1080", ProxyUrl::NONE, "bad %-escape in the password"},
        {"socks5://" + std::string(256, 'u') + ":p@h:1", ProxyUrl::NONE, "the user name is longer than 255 bytes"},
        {"socks4://u:p@127.0.0.1:1080", ProxyUrl::NONE, "a SOCKS4 proxy takes no user name or password"},
        {"http://a%3Ab:p@127.0.0.1:3128", ProxyUrl::NONE,
         "the user name holds ':', which HTTP Basic credentials cannot carry"},
        {"https://127.0.0.1:3128", ProxyUrl::NONE,
         "the proxy URL does not start with socks4://, socks4a://, socks5://, socks5h:// or http://"},
        {"127.0.0.1:1080", ProxyUrl::NONE,
         "the proxy URL does not start with socks4://, socks4a://, socks5://, socks5h:// or http://"},
        {"http://127.0.0.1:3128/x", ProxyUrl::NONE,
         "the proxy URL has a path, query or fragment: only SCHEME://[USER:PASSWORD@]HOST[:PORT] is taken"},
        {"socks5://[::1]:1080", ProxyUrl::NONE, "proxy: [::1]: a proxy is reached over IPv4 (a name or a.b.c.d)"},
        {"socks5://010.0.0.1:1080", ProxyUrl::NONE,
         "proxy: 010.0.0.1: an IPv4 address is written a.b.c.d (0-255, no leading zeros)"},
        {"socks5://127.0.0.1:0", ProxyUrl::NONE, "proxy: 127.0.0.1: port 0"},
    };
    for (const UrlRow& row : urls) {
        ProxyUrl url;
        const bool taken = url.Parse(row.url.data(), row.url.size());
        EXPECT_EQ(row.scheme != ProxyUrl::NONE || row.url.empty(), taken) << row.url;
        EXPECT_EQ(row.scheme, url.GetScheme()) << row.url;
        if (!taken) {
            EXPECT_EQ(row.host, url.Why()) << row.url;
            continue;
        }
        if (row.scheme == ProxyUrl::NONE)
            continue;
        EXPECT_EQ(row.host, url.GetProxy().GetHost()) << row.url;
        EXPECT_EQ(row.port, url.GetProxy().GetPort()) << row.url;
        EXPECT_EQ(row.user != nullptr, url.HasCredentials()) << row.url;
        EXPECT_EQ(row.user != nullptr ? row.user : "", std::string(url.GetUser())) << row.url;
        EXPECT_EQ(row.password != nullptr ? row.password : "", std::string(url.GetPassword())) << row.url;
    }
    // --proxy-user's credentials take the URL's place, and are checked as the URL's are.
    ProxyUrl url;
    ASSERT_TRUE(url.Parse("socks5://a:b@127.0.0.1:1080"));
    EXPECT_FALSE(url.SetCredentials("al%00ice:pw", 11));
    EXPECT_EQ(std::string("the user name holds a NUL byte (%00)"), url.Why());
    EXPECT_EQ(std::string("a"), url.GetUser());
    ASSERT_TRUE(url.SetCredentials("c:d%3A", 6));
    EXPECT_EQ(std::string("c"), url.GetUser());
    EXPECT_EQ(std::string("d:"), url.GetPassword());
}

} // namespace
