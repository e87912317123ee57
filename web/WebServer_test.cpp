// The web front over loopback, on a service over the simulator: HTTP with a
// Beast client, the page's socket, the login and the site checks.
#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <thread>

#include "device/Instrument.h"
#include "sim/Simulator.h"
#include "sim/TestInstrument.h"
#include "testing/ScratchFolder.h"
#include "web/Api.h"
#include "web/Security.h"

namespace ombrix::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Dereferences what model::FindParameter returns without a check, so pass only parameter names the
// model defines.
int Index(const char* name) { return *model::FindParameter(name); }

// One response as the tests need it: the status code, the body, and the value of the Set-Cookie
// header when there is one.
struct Reply {
  int status = 0;
  std::string body;
  std::string cookie;  // Set-Cookie
  // The null callback and false turn off parse exceptions, so a body that is not JSON yields a
  // discarded value instead of throwing inside the test.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Each test calls Start with its own password hash and client limit; io_ then runs on one
// background thread, while Call and the socket tests act as blocking clients, each with its own
// io_context.
class WebServerTest : public ::testing::Test {
 protected:
  void Start(std::string passwordHash = "", int maxClients = 64) {
    // ASSERT_* returns from this void function on failure, so a failed start leaves server_ null
    // and TearDown skips Stop.
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    // The simulator's built-in image is written to the scratch folder so that cfgFile names a real
    // file.
    const std::string image = dir_.path() + "/Ombrix.fpga";
    const auto& bytes = sim::BuiltinImage();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string error;
    auto device = device::Instrument::Create(instrument_.Link(), &error);
    ASSERT_TRUE(device) << error;
    service::ServiceConfig sc;
    sc.cfgFile = image;
    // No kept state, no wait after the image and a 50 ms poll keep the tests short and independent
    // of earlier runs.
    sc.keepState = false;
    sc.settleAfterImage = std::chrono::milliseconds(0);
    sc.pollPeriod = std::chrono::milliseconds(50);
    service_ = std::make_unique<service::InstrumentService>(
        std::make_unique<handle::Generator>(std::move(device)), model::PanelDefaults(), sc);
    WebConfig config;
    // Port 0 lets the system choose a free port; Call and the socket tests read it back through
    // Port().
    config.endpoint = {boost::asio::ip::make_address("127.0.0.1"), 0};
    config.instruments.push_back({service_.get(), AddressesOf("127.0.0.1", 5025, 0)});
    config.passwordHash = std::move(passwordHash);
    config.maxClients = maxClients;
    config.setupFolder = dir_.path() + "/setups";
    server_ = std::make_unique<WebServer>(io_, config);
    server_->Start();
    // Start runs before run() begins, so the pending accept gives run() work and it does not
    // return at once.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Stop is posted so it runs on the thread that runs io_, as the header requires; once the
    // connections close, run() returns and the join below finishes.
    if (server_) boost::asio::post(io_, [this] { server_->Stop(); });
    if (thread_.joinable()) thread_.join();
    // The server is reset before the service because the service must outlive it.
    server_.reset();
    service_.reset();
  }

  // Opens a fresh connection for every request, with a 10 s deadline so that a server that hangs
  // fails the test.
  Reply Call(http::verb verb, const std::string& target, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
    stream.expires_after(std::chrono::seconds(10));
    http::request<http::string_body> req{verb, target, 11};
    // Host is the loopback address with the port, a name the server accepts; a "Host" pair in
    // headers replaces it, because set overwrites.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->Port()));
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so the server knows where the request ends.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    Reply r;
    r.status = res.result_int();
    r.body = res.body();
    // Only one Set-Cookie value is kept; the login test needs no more.
    if (res.find(http::field::set_cookie) != res.end()) {
      const auto v = res[http::field::set_cookie];
      r.cookie = std::string(v.data(), v.size());
    }
    return r;
  }

  // The value is pasted into the JSON unquoted, so "2.5e-6" arrives as a number and "20" as an
  // out-of-range one.
  Reply Put(const std::string& name, const std::string& value,
            std::vector<std::pair<std::string, std::string>> h = {}) {
    return Call(http::verb::put, "/api/instruments/0/parameters/" + name, "{\"value\": " + value + "}",
                std::move(h));
  }

  bool WaitOnline() {
    // Polls every 10 ms, up to 500 times, so it waits for the service to be ready at most about 5
    // s.
    for (int i = 0; i < 500 && !service_->CurrentStatus().Ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service_->CurrentStatus().Ready();
  }

  testing::ScratchFolder dir_;
  sim::testkit::InstrumentOnLink instrument_{"OMBRIX_TEST_UNUSED"};
  std::unique_ptr<service::InstrumentService> service_;
  boost::asio::io_context io_;
  std::unique_ptr<WebServer> server_;
  std::thread thread_;
};

TEST_F(WebServerTest, ApiChangesReachTheInstrumentAndBadValuesSendNothing) {
  Start();
  ASSERT_TRUE(WaitOnline());
  const Reply ok = Put("delayA", "2.5e-6");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_DOUBLE_EQ(ok.json()["setup"]["delayA"].get<double>(), 2.5e-6);
  // The API speaks seconds, 2.5e-6, while for the same delay the service's value reads 2.5 and the
  // simulator's delay register reads 250.
  EXPECT_DOUBLE_EQ(service_->Value(Index("delayA")), 2.5);
  EXPECT_EQ(instrument_.Sim().Register(device::DelayRegister(1)), 250u);

  // The simulator log's length is taken here so the checks below can show that refused requests
  // reached nothing.
  const std::size_t before = instrument_.Sim().Log().size();
  const Reply bad = Put("delayA", "20");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "delayA: 20 s is above 10 s");
  // An unknown parameter and instrument 3 of one both give 404; DELETE on an instrument gives 405.
  EXPECT_EQ(Put("delayQ", "1").status, 404);
  EXPECT_EQ(Call(http::verb::get, "/api/instruments/3").status, 404);
  EXPECT_EQ(Call(http::verb::delete_, "/api/instruments/0").status, 405);
  EXPECT_DOUBLE_EQ(service_->Value(Index("delayA")), 2.5);
  EXPECT_EQ(instrument_.Sim().Log().size(), before) << "a refused value sent nothing";

  const std::string metrics = Call(http::verb::get, "/metrics").body;
  EXPECT_NE(metrics.find("ombrix_instrument_ready{instrument=\"inst0\"} 1"), std::string::npos) << metrics;
  // The count of 1 shows that only the accepted write was timed, not the refused ones.
  EXPECT_NE(metrics.find("ombrix_write_seconds_count 1"), std::string::npos) << metrics;
}

TEST_F(WebServerTest, ASocketSeesAChangeMadeElsewhere) {
  Start();
  ASSERT_TRUE(WaitOnline());
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  ws.handshake("127.0.0.1", "/ws");
  // Reads one frame, blocking, and parses it; a frame that is not JSON throws and fails the test.
  const auto next = [&ws] {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  };
  EXPECT_EQ(next()["type"], "state") << "the state comes on connecting";
  // The change goes straight to the service, and get() waits for its result, so the socket must
  // learn of it by a push.
  ASSERT_TRUE(service_->Set(Index("durationC"), 3.0).get().Ok());
  bool heard = false;
  // Up to 20 frames are read, since status pushes from the 50 ms poll may come before the one
  // carrying durationC 3e-6.
  for (int i = 0; i < 20 && !heard; ++i) {
    const Json m = next();
    heard = m["type"] == "state" && m["setup"]["durationC"].get<double>() == 3e-6;
  }
  EXPECT_TRUE(heard) << "the change never came";

  // Changes over the socket: each answered by its id, a bad one with why.
  const struct {
    const char* message;
    bool ok;
    const char* error;
  } cases[] = {
      {R"({"type": "set", "id": 1, "k": 0, "name": "delayD", "value": 4e-6})", true, ""},
      {R"({"type": "set", "id": 2, "k": 0, "name": "delayD", "value": 99})", false,
       "delayD: 99 s is above 10 s"},
      {R"({"type": "set", "id": 3, "k": 5, "name": "delayD", "value": 1e-6})", false, "no such instrument"},
      {R"({"type": "jump", "id": 4})", false, "unknown message type"},
      {R"(not json)", false, "not a message"},
  };
  for (const auto& c : cases) {
    ws.write(boost::asio::buffer(std::string(c.message)));
    Json m;
    // State pushes may arrive between a request and its answer, so frames are skipped until one of
    // type result.
    do {
      m = next();
    } while (m["type"] != "result");
    EXPECT_EQ(m["ok"], c.ok) << c.message;
    EXPECT_EQ(m["error"], c.error) << c.message;
  }
  // Only the first case was accepted; its 4e-6 s reads 4.0 in the service.
  EXPECT_DOUBLE_EQ(service_->Value(Index("delayD")), 4.0);
}

TEST_F(WebServerTest, ASocketFromAnotherSiteIsRefused) {
  Start();
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  // The decorator gives the handshake an Origin from another site, which the server must decline.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::origin, "http://evil.example"); }));
  beast::error_code ec;
  ws.handshake("127.0.0.1", "/ws", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
}

TEST_F(WebServerTest, WithAPasswordChangesNeedALoginAndSameSite) {
  Start(HashPassword("open sesame"));
  ASSERT_TRUE(WaitOnline());
  // With a hash set, a change without a login gets 401, while the GET below still gets 200.
  EXPECT_EQ(Put("delayB", "1e-6").status, 401);
  EXPECT_EQ(Call(http::verb::get, "/api/instruments/0").status, 200) << "looking stays open";

  const Reply wrong = Call(http::verb::post, "/login", R"({"password": "open"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.cookie, "");
  const Reply login = Call(http::verb::post, "/login", R"({"password": "open sesame"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.cookie.find("HttpOnly; SameSite=Strict"), std::string::npos);
  // Keeps only name=value, dropping the attributes, as a browser would send it back.
  const std::string cookie = login.cookie.substr(0, login.cookie.find(';'));

  EXPECT_EQ(Put("delayB", "1e-6", {{"Cookie", cookie}}).status, 200);
  // A valid cookie is not enough: a foreign Origin gives 403 and a Host the server does not accept
  // gives 421.
  EXPECT_EQ(Put("delayB", "1e-6", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(Put("delayB", "1e-6", {{"Cookie", cookie}, {"Host", "evil.example"}}).status, 421);
  EXPECT_EQ(Put("delayB", "1e-6", {{"Cookie", "ombrix_session=forged"}}).status, 401);

  // A page's socket without a login looks but changes nothing.
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(boost::asio::buffer(
      std::string(R"({"type": "set", "id": 1, "k": 0, "name": "delayB", "value": 5e-6})")));
  Json m;
  do {
    beast::flat_buffer buffer;
    ws.read(buffer);
    m = Json::parse(beast::buffers_to_string(buffer.data()));
  } while (m["type"] != "result");
  EXPECT_EQ(m["error"], "log in to make changes");
  // delayB still holds the 1e-6 s set over the API, read as 1.0, so the socket's set without a
  // login changed nothing.
  EXPECT_DOUBLE_EQ(service_->Value(Index("delayB")), 1.0);

  // Too many failures: even the right password waits.
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i)
    Call(http::verb::post, "/login", R"({"password": "x"})");
  // After the earlier wrong password and the loop's failures, even the right password gets 429.
  EXPECT_EQ(Call(http::verb::post, "/login", R"({"password": "open sesame"})").status, 429);
}

TEST_F(WebServerTest, ClientsBeyondTheLimitAreRefused) {
  // A limit of one connection: first holds the only slot without sending a request.
  Start("", 1);
  boost::asio::io_context io;
  beast::tcp_stream first(io);
  first.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  // The second is accepted by the system and closed by the server at once.
  beast::tcp_stream second(io);
  second.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  second.expires_after(std::chrono::seconds(10));
  char byte;
  beast::error_code ec;
  // The read returns eof because the server closes the second connection without sending a byte.
  second.socket().read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace ombrix::web
