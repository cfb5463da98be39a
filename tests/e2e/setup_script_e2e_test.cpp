// scripts/setup, the installer of the build's Debian packages, run with stand-ins for
// dpkg-query, sudo and apt-get first on PATH: one line says what it does, the package
// manager's chatter goes to a log file that is shown only when the install fails, and the
// failure's exit status is the script's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_tarrow.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using testing_support::read_file;
using testing_support::write_file;

const std::string SETUP = std::string(TARROW_SOURCE_DIR) + "/scripts/setup";

// An executable shell script at `path`.
void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

class SetupScript : public ::testing::Test {
  protected:
    SetupScript() {
        fs::create_directories(bin());
        fs::create_directories(tmp());
        // Every package counts as installed but those named in MISSING.
        write_script(bin() / "dpkg-query", R"(for package; do :; done
for p in $MISSING; do
  [ "$p" = "$package" ] && exit 1
done
printf 'install ok installed'
)");
        write_script(bin() / "sudo", "exec \"$@\"\n");
        // Records its arguments, talks as much as apt-get does, and fails the install
        // with APT_STATUS.
        write_script(bin() / "apt-get", R"(echo "$*" >> "$CALLS"
i=0
while [ $i -lt 300 ]; do echo "Unpacking package-$i (1.0) ..."; i=$((i + 1)); done
echo "apt-get: stderr chatter" >&2
[ "$1" = install ] && exit "${APT_STATUS:-0}"
exit 0
)");
    }

    fs::path bin() const { return dir.path() / "bin"; }
    fs::path tmp() const { return dir.path() / "tmp"; }
    fs::path calls() const { return dir.path() / "calls"; }

    Outcome setup(const std::string& missing, int apt_status) {
        return run_tarrow({},
                          {{"PATH", bin().string() + ":" + std::getenv("PATH")},
                           {"TMPDIR", tmp().string()},
                           {"CALLS", calls().string()},
                           {"MISSING", missing},
                           {"APT_STATUS", std::to_string(apt_status)}},
                          SETUP);
    }

    testing_support::TempDir dir;
};

TEST_F(SetupScript, OneLineUnlessTheInstallFails) {
    struct Case {
        const char* name;
        std::string missing;
        int apt_status;
        int status;
        std::string out;        // exact, with LOG standing for the log file's path
        std::string apt_calls;  // what apt-get was asked, in order
    };
    const Case cases[] = {
        {"nothing missing", "", 0, 0, "setup: the Debian packages tarrow needs are installed\n",
         ""},
        {"two missing", "libzip-dev python3", 0, 0,
         "setup: installing libzip-dev python3 (apt-get output in LOG)\n",
         "update -qq\ninstall -y -qq --no-install-recommends libzip-dev python3\n"},
        {"the install fails", "cmake", 100, 100,
         "setup: installing cmake (apt-get output in LOG)\n",
         "update -qq\ninstall -y -qq --no-install-recommends cmake\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls());
        for (const auto& entry : fs::directory_iterator(tmp()))
            fs::remove(entry.path());
        const Outcome o = setup(c.missing, c.apt_status);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;

        std::vector<fs::path> logs;
        for (const auto& entry : fs::directory_iterator(tmp()))
            logs.push_back(entry.path());
        std::string expected = c.out;
        if (const auto at = expected.find("LOG"); at != std::string::npos) {
            ASSERT_EQ(logs.size(), 1u);
            expected.replace(at, 3, logs[0].string());
            // The package manager's whole output, both streams, is in the log.
            const std::string log = read_file(logs[0]);
            EXPECT_NE(log.find("Unpacking package-299 (1.0) ..."), std::string::npos);
            EXPECT_NE(log.find("apt-get: stderr chatter"), std::string::npos);
        } else {
            EXPECT_TRUE(logs.empty());
        }
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(fs::exists(calls()) ? read_file(calls()) : "", c.apt_calls);
        if (c.status == 0) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_TRUE(
                o.err.starts_with("setup: the install failed (exit status 100); "
                                  "apt-get said:\n"))
                << o.err;
            EXPECT_NE(o.err.find("Unpacking package-299 (1.0) ..."), std::string::npos);
        }
    }
}

}  // namespace
