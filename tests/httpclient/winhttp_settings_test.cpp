// The proxy of the Windows Internet settings, which WinHTTP reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tests/httpclient/client_fixture.hpp"

namespace qm::httpclient {
namespace {

// The current user's Internet settings, as the binary value that holds them,
// for the time of one test; the earlier value comes back afterwards.
class InternetSettings {
 public:
  InternetSettings() {
    RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, VALUE, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      RegQueryValueExW(key_, VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()), &size);
    }
  }
  ~InternetSettings() {
    if (saved_) {
      write(*saved_);
    } else {
      RegDeleteValueW(key_, VALUE);
    }
    RegCloseKey(key_);
  }

  // A fixed proxy list with its bypass list, or a configuration script.
  void set(const std::string& proxy, const std::string& bypass, const std::string& script = "") {
    std::string blob;
    auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto text = [&](const std::string& t) {
      dword(static_cast<DWORD>(t.size()));
      blob += t;
    };
    constexpr DWORD DIRECT = 1, FIXED = 2, SCRIPT = 4;
    dword(0x46);  // the layout's version
    dword(0);     // how often it was changed
    dword(DIRECT | (proxy.empty() ? 0 : FIXED) | (script.empty() ? 0 : SCRIPT));
    text(proxy);
    text(bypass);
    text(script);
    blob.append(32, '\0');
    write(blob);
  }

 private:
  void write(const std::string& blob) {
    RegSetValueExW(key_, VALUE, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                   static_cast<DWORD>(blob.size()));
  }
  static constexpr const wchar_t* KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* VALUE = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

TEST_F(HttpClientTest, InternetSettingsProxyServesWhenNoVariableNamesOne) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    _putenv_s(name, "");
  }
  test::FakeForge proxy;
  forge_->set_routes(R"([{"path": "/p", "body": "direct"},
    {"path": "/proxy.pac", "body": "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:)" +
                     std::to_string(proxy.port()) + R"('; }"}])");
  proxy.set_routes(R"([{"path": "/p", "body": "via proxy"}])");
  std::string listed = fmt::format("127.0.0.1:{}", proxy.port());
  // Requests go to the forge by another name than the proxy's: a WinHTTP
  // that finds the proxy's own host in the URL sends no absolute target.
  Request request;
  request.url = fmt::format("http://localhost:{}/p", forge_->port());
  InternetSettings settings;
  struct Case {
    std::string proxy, bypass, script, environment, body;
  } cases[] = {
      {listed, "", "", "", "via proxy"},
      {listed, "localhost", "", "", "direct"},
      {"", "", forge_->url() + "proxy.pac", "", "via proxy"},
      // The variables come first.
      {listed, "", "", forge_->url(), "direct"},
  };
  for (const auto& c : cases) {
    settings.set(c.proxy, c.bypass, c.script);
    _putenv_s("HTTP_PROXY", c.environment.c_str());
    auto answer = send(request);
    _putenv_s("HTTP_PROXY", "");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, c.body) << c.proxy << " / " << c.bypass << " / " << c.script << " / " << c.environment;
  }
  EXPECT_NE(proxy.requests_json().find(R"("target": ")" + request.url + "\""), std::string::npos);
}

}  // namespace
}  // namespace qm::httpclient
