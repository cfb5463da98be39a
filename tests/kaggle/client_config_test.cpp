// Where credentials come from, which endpoint is used, and how a project folder becomes a push.
#include "kaggle/client.h"

#include "testing/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using kaggle::Json;
using testing_support::Sandbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Credentials, AreFoundWhereKagglesClientLooks) {
    struct Case {
        const char* name;
        std::optional<std::string> env_user, env_key;
        std::optional<std::string> config_dir;  // "sandbox": the sandbox's kaggle dir; "": empty
        std::optional<std::string> file;        // kaggle.json content at the expected place
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const std::string file_json = R"({"username": "fileuser", "key": "filekey"})";
    const std::vector<Case> cases = {
        {"environment pair wins over the file", "envuser", "envkey", "sandbox", file_json,
         std::pair<std::string, std::string>{"envuser", "envkey"}},
        {"one variable alone falls back to the file", "envuser", std::nullopt, "sandbox", file_json,
         std::pair<std::string, std::string>{"fileuser", "filekey"}},
        {"an empty variable counts as unset", "", "envkey", "sandbox", file_json,
         std::pair<std::string, std::string>{"fileuser", "filekey"}},
        {"KAGGLE_CONFIG_DIR empty means ~/.kaggle", std::nullopt, std::nullopt, "", file_json,
         std::pair<std::string, std::string>{"fileuser", "filekey"}},
        {"KAGGLE_CONFIG_DIR unset means ~/.kaggle", std::nullopt, std::nullopt, std::nullopt,
         file_json, std::pair<std::string, std::string>{"fileuser", "filekey"}},
        {"nothing anywhere", std::nullopt, std::nullopt, "sandbox", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        ScopedEnv user("KAGGLE_USERNAME", c.env_user);
        ScopedEnv key("KAGGLE_KEY", c.env_key);
        std::optional<std::string> dir = c.config_dir;
        if (dir && *dir == "sandbox")
            dir = sandbox.kaggle_dir().string();
        ScopedEnv config("KAGGLE_CONFIG_DIR", dir);
        fs::path expected_path = dir && !dir->empty() ? fs::path(*dir) / "kaggle.json"
                                                      : sandbox.home() / ".kaggle" / "kaggle.json";
        EXPECT_EQ(kaggle::credentials_path(), expected_path);
        if (c.file)
            write_file(expected_path, *c.file);
        auto found = kaggle::find_credentials();
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->username, c.expected->first);
            EXPECT_EQ(found->key, c.expected->second);
        }
    }
}

TEST(Credentials, MissingOrBrokenFilesAreConfigErrorsThatNeverQuoteTheKey) {
    Sandbox sandbox;
    fs::path path = kaggle::credentials_path();
    try {
        kaggle::load_credentials();
        FAIL() << "no credentials should have been found";
    } catch (const kaggle::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(path.parent_path().string()), std::string::npos)
            << e.what();
    }
    for (const std::string content :
         {R"({"username": "u", "key": "s3cr3tkey")", R"({"username": "u"})",
          R"({"username": "u", "key": 12345})", R"(["u", "s3cr3tkey"])"}) {
        SCOPED_TRACE(content);
        write_file(path, content);
        try {
            kaggle::find_credentials();
            FAIL() << "a broken kaggle.json should be refused";
        } catch (const kaggle::ConfigError& e) {
            std::string text = e.what();
            EXPECT_NE(text.find("kaggle.json"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cr3tkey"), std::string::npos) << text;
            EXPECT_EQ(text.find("12345"), std::string::npos) << text;
        }
    }
    // A FIFO in the file's place is refused unread: reading it would wait for a writer.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    try {
        kaggle::find_credentials();
        FAIL() << "a FIFO should be refused";
    } catch (const kaggle::ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + " is not a regular file");
    }
}

TEST(Endpoint, HttpsAnywhereHttpOnlyToLoopback) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> expected;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {std::nullopt, "https://api.kaggle.com"},
        {"", "https://api.kaggle.com"},
        {"https://example.com/", "https://example.com"},
        {"HTTPS://Example.com:8443/prefix", "HTTPS://Example.com:8443/prefix"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.5.6.7", "http://127.5.6.7"},
        {"http://localhost:1/", "http://localhost:1"},
        {"http://LOCALHOST:1", "http://LOCALHOST:1"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://example.com", std::nullopt},
        {"http://128.0.0.1", std::nullopt},
        {"http://127.0.0.1.evil.com", std::nullopt},
        {"http://localhost.evil.com", std::nullopt},
        {"http://0x7f.0.0.1", std::nullopt},
        {"http://127.0.0.256", std::nullopt},
        {"http://[::2]:80", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"api.kaggle.com", std::nullopt},
        {"https://", std::nullopt},
        {"https://user:pw@example.com", std::nullopt},
        {"http://127.0.0.1@evil.com", std::nullopt},
        {"https://example.com/?x=1", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]:8080", "http://[0:0:0:0:0:0:0:1]:8080"},
        {"http://127.0.0.1.nip.io", std::nullopt},
        {"http://localhost:8080@evil.com", std::nullopt},
        {"http://[::1]evil.com", std::nullopt},
        {"http://[::1].evil.com:80", std::nullopt},
        {"http://[::1]:80:81", std::nullopt},
        {"http://[::1%25lo]:80", std::nullopt},
        {"http://[::ffff:8.8.8.8]", std::nullopt},
        {"http://127.0.0.1:80x", std::nullopt},
        {"https://example.com:443:evil", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.expected) {
            EXPECT_EQ(kaggle::resolve_endpoint(c.value), *c.expected);
        } else {
            try {
                kaggle::resolve_endpoint(c.value);
                FAIL() << "accepted";
            } catch (const kaggle::ConfigError& e) {
                std::string text = e.what();
                EXPECT_NE(text.find("TARROW_KAGGLE_ENDPOINT"), std::string::npos) << text;
                EXPECT_EQ(text.find("pw"), std::string::npos) << text;
            }
        }
    }
}

TEST(Endpoint, TheFactoryRefusesARefusedEndpoint) {
    ScopedEnv endpoint(kaggle::ENDPOINT_ENV, "http://example.com");
    EXPECT_THROW(kaggle::make_http_client({"u", "k"}), kaggle::ConfigError);
    kaggle::Options options;
    options.endpoint = "http://10.0.0.1";
    EXPECT_THROW(kaggle::make_http_client({"u", "k"}, options), kaggle::ConfigError);
}

// ---- reading a project folder for a push ----

class SaveRequest : public ::testing::Test {
  protected:
    void metadata(const Json& doc) { metadata_ = doc; }
    kaggle::SaveKernelRequest build() const {
        return kaggle::build_save_request(dir_.path(), metadata_);
    }
    TempDir dir_;
    Json metadata_;
};

TEST_F(SaveRequest, NotebookLosesOutputsAndJoinsSourceLists) {
    metadata({{"id", "alice/my-notebook"},
              {"title", "My Notebook"},
              {"code_file", "nb.ipynb"},
              {"language", "python"},
              {"kernel_type", "notebook"},
              {"is_private", "false"},
              {"enable_gpu", true},
              {"dataset_sources", {"alice/data"}},
              {"kernel_sources", Json::array()},
              {"keywords", {"gpu"}},
              {"machine_shape", "NvidiaTeslaT4"}});
    Json notebook = {{"cells",
                      {{{"cell_type", "code"},
                        {"source", {"import os\n", "print(1)"}},
                        {"outputs", {{{"output_type", "stream"}, {"text", "1\n"}}}},
                        {"execution_count", 3}},
                       {{"cell_type", "markdown"}, {"source", {"# Title\n", "text"}}}}},
                     {"metadata", {{"kernelspec", {{"name", "python3"}}}}},
                     {"nbformat", 4}};
    write_file(dir_ / "nb.ipynb", notebook.dump(1));

    kaggle::SaveKernelRequest request = build();
    EXPECT_EQ(request.slug, "alice/my-notebook");
    EXPECT_EQ(request.new_title, "My Notebook");
    EXPECT_EQ(request.kernel_type, "notebook");
    EXPECT_FALSE(request.is_private);
    EXPECT_TRUE(request.enable_gpu);
    EXPECT_FALSE(request.enable_tpu);
    EXPECT_TRUE(request.enable_internet);
    EXPECT_EQ(request.dataset_data_sources, std::vector<std::string>{"alice/data"});
    EXPECT_TRUE(request.kernel_data_sources.empty());
    EXPECT_EQ(request.category_ids, std::vector<std::string>{"gpu"});
    EXPECT_EQ(request.machine_shape, "NvidiaTeslaT4");
    Json sent = Json::parse(request.text);
    EXPECT_EQ(sent["cells"][0]["source"], "import os\nprint(1)");
    EXPECT_EQ(sent["cells"][0]["outputs"], Json::array());
    EXPECT_EQ(sent["cells"][0]["execution_count"], 3);
    EXPECT_EQ(sent["cells"][1]["source"], "# Title\ntext");
    EXPECT_FALSE(sent["cells"][1].contains("outputs"));
    EXPECT_EQ(sent["metadata"], notebook["metadata"]);
}

// A script goes as its text, read as Kaggle's client reads it: every line end "\n".
TEST_F(SaveRequest, ScriptIsSentWithLfLineEndsAndKagglesDefaults) {
    metadata({{"id", "alice/script"},
              {"code_file", "run.py"},
              {"language", "python"},
              {"kernel_type", "script"}});
    write_file(dir_ / "run.py", "print('h\u00e9llo')\r\n\tx = 1\rend\n");
    auto request = build();
    EXPECT_EQ(request.text, "print('h\u00e9llo')\n\tx = 1\nend\n");
    EXPECT_EQ(request.language, "python");
    EXPECT_EQ(request.kernel_type, "script");
    EXPECT_TRUE(request.is_private);
    EXPECT_TRUE(request.enable_internet);
    EXPECT_FALSE(request.enable_gpu);
    EXPECT_EQ(request.new_title, "");
    EXPECT_EQ(request.id, 0);
    EXPECT_EQ(request.docker_image_pinning_type, "");
}

TEST_F(SaveRequest, CarriesTheKernelNumberAndTheImagePinning) {
    metadata({{"id", "alice/script"},
              {"id_no", 4711},
              {"code_file", "run.py"},
              {"language", "python"},
              {"kernel_type", "script"},
              {"docker_image", "gcr.io/kaggle-images/python:v155"},
              {"docker_image_pinning_type", "original"}});
    write_file(dir_ / "run.py", "x");
    auto request = build();
    EXPECT_EQ(request.id, 4711);
    EXPECT_EQ(request.docker_image, "gcr.io/kaggle-images/python:v155");
    EXPECT_EQ(request.docker_image_pinning_type, "original");

    metadata_["id_no"] = "4712";  // as text, too
    metadata_.erase("id");        // a number alone names the kernel
    EXPECT_EQ(build().id, 4712);
}

// Kaggle runs an R Markdown notebook as R; an R Markdown script keeps its language.
TEST_F(SaveRequest, RMarkdownNotebookGoesAsR) {
    write_file(dir_ / "report.Rmd", R"({"cells": []})");
    const std::pair<const char*, const char*> cases[] = {{"notebook", "r"},
                                                         {"script", "rmarkdown"}};
    for (const auto& [type, language] : cases) {
        metadata({{"id", "alice/report"},
                  {"code_file", "report.Rmd"},
                  {"language", "rmarkdown"},
                  {"kernel_type", type}});
        EXPECT_EQ(build().language, language) << type;
    }
}

// What Kaggle's client refuses before it sends anything is refused here too.
TEST_F(SaveRequest, RefusesWhatKagglesClientRefuses) {
    struct Case {
        const char* name;
        Json changes;  // merged into a valid project's metadata; null removes a key
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no id", {{"id", nullptr}}, "ID or slug must be specified in the metadata"},
        {"no code file", {{"code_file", nullptr}}, "A source file must be specified"},
        {"code file missing", {{"code_file", "gone.py"}}, "Source file not found: "},
        {"short title", {{"title", "abcd"}}, "Title must be at least five characters"},
        {"short title in characters", {{"title", "\u00e9\u00e9\u00e9\u00e9"}}, "Title must"},
        {"versioned id", {{"id", "a/b/3"}}, "'id' (slug) cannot contain a version"},
        {"versioned id, long form", {{"id", "a/b/versions/3"}}, "cannot contain a version"},
        {"no language", {{"language", nullptr}}, "A valid language must be specified"},
        {"unknown language", {{"language", "julia"}}, "A valid language must be specified"},
        {"language in capitals", {{"language", "Python"}}, "A valid language must be"},
        {"no kernel type", {{"kernel_type", nullptr}}, "A valid kernel type must be specified"},
        {"unknown kernel type", {{"kernel_type", "ipynb"}}, "A valid kernel type must be"},
        {"unknown pinning",
         {{"docker_image_pinning_type", "pinned"}},
         "the docker_image_pinning_type must be one of original, latest"},
        {"a switch that is no boolean", {{"enable_gpu", "yes"}}, "Invalid boolean value"},
        {"sources that are no list", {{"dataset_sources", "a/b"}}, "must be a list"},
        {"a kernel number that is no number", {{"id_no", "x"}}, "must be a whole number"},
    };
    write_file(dir_ / "run.py", "x");
    const Json valid = {{"id", "a/b"},
                        {"title", "A title"},
                        {"code_file", "run.py"},
                        {"language", "python"},
                        {"kernel_type", "script"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = valid;
        for (const auto& [key, value] : c.changes.items()) {
            if (value.is_null())
                doc.erase(key);
            else
                doc[key] = value;
        }
        metadata(doc);
        try {
            build();
            ADD_FAILURE() << "accepted";
        } catch (const support::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    Json five = valid;
    five["title"] = "\u00e9\u00e9\u00e9\u00e9\u00e9";  // five characters, ten bytes
    five["docker_image_pinning_type"] = "latest";
    metadata(five);
    EXPECT_NO_THROW(build());
}

}  // namespace
