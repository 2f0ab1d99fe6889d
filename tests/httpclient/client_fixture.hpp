// The client's tests against the fake forge: one runtime and one fake forge
// for the whole suite, and a send that waits for its answer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/httpclient/client.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/support/fake_forge.hpp"

namespace qm::httpclient {

namespace asio = boost::asio;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = runtime::Runtime::build().value().release();
    forge_ = new test::FakeForge();
  }
  void SetUp() override { forge_->clear_requests(); }

  static Result<Response> send(Request request) {
    std::optional<Result<Response>> out;
    auto body = [&]() -> asio::awaitable<Result<void>> {
      auto client = Client::build();
      if (!client) co_return fail(client.error());
      auto exchange = client->send(std::move(request));
      out = co_await std::move(exchange);
      co_return Result<void>{};
    };
    EXPECT_TRUE(runtime_->block_on(body()));
    return std::move(*out);
  }

  static Request get(const std::string& path) {
    Request r;
    r.url = forge_->url() + path;
    return r;
  }

  static inline runtime::Runtime* runtime_ = nullptr;
  static inline test::FakeForge* forge_ = nullptr;
};

}  // namespace qm::httpclient
