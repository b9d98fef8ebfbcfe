/*
 * Gives each test that derives from it a scratch data folder and, through serve(), a scripted HTTP
 * server. SetUp points the client's data folder into the scratch directory, and TearDown stops the
 * server and undoes the API base, time-out and folder overrides, which would otherwise carry over
 * into the next test.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "client/api/testing.h"
#include "client/paths.h"
#include "support/http_script_server.h"
#include "support/scratch_dir.h"

namespace api_test {

// A private data folder and, when asked for, a scripted server that every request goes to.
class ApiFixture : public ::testing::Test {
  protected:
    void SetUp() override { client::testing::set_data_dir_override(dir_.path() / ".tarnvale"); }

    void TearDown() override {
        server_.reset();
        client::api::testing::set_api_base("");
        client::api::testing::set_timeout_override(std::nullopt);
        client::testing::set_data_dir_override({});
    }

    test_support::HttpScriptServer& serve(std::vector<test_support::ScriptedReply> script) {
        // The assignment destroys the server of an earlier call, so a reference returned by that
        // call must not be used any more.
        server_ = std::make_unique<test_support::HttpScriptServer>(std::move(script));
        client::api::testing::set_api_base(server_->base());
        return *server_;
    }

    std::filesystem::path data_dir() const { return dir_.path() / ".tarnvale"; }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void write_data_file(const std::string& name, const std::string& text) const {
        // Does nothing when the folder already exists, so a test may write several files.
        std::filesystem::create_directories(data_dir());
        std::ofstream(data_dir() / name, std::ios::binary) << text;
    }

    test_support::ScratchDir dir_;
    std::unique_ptr<test_support::HttpScriptServer> server_;
};

}  // namespace api_test
