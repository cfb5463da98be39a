#include "tarrow/cli/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/sync.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/migrate.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/session.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Sandbox;
using testing_support::ScopedEnv;

TEST(StartupGuard, SwallowsOrdinaryErrorsAndLetsInterruptsAndExitsPass) {
    using tarrow::startup::detail::guarded;
    bool ran = false;
    EXPECT_NO_THROW(guarded([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_NO_THROW(guarded([] { throw std::runtime_error("boom"); }));
    EXPECT_NO_THROW(guarded([] { throw support::OsError(5, "/x"); }));
    EXPECT_NO_THROW(guarded([] { throw fs::filesystem_error("fs", std::error_code()); }));
    EXPECT_THROW(guarded([] { throw support::Interrupted(); }), support::Interrupted);
    EXPECT_THROW(guarded([] { throw support::ProcessExit(3); }), support::ProcessExit);
}

// The one start-up of this process: the import fails, the program starts anyway.
TEST(Startup, PublishesTheVersionAndNeverFailsOnTheImport) {
    Sandbox box;
    fs::create_directories(box.home() / ".config/fennick");
    fs::create_symlink(box.root() / "loop-b", box.root() / "loop-a");
    fs::create_symlink(box.root() / "loop-a", box.root() / "loop-b");
    ScopedEnv config("TARROW_CONFIG_DIR", (box.root() / "loop-a/config").string());
    // The import itself does fail here: the configuration folder lies behind a link loop.
    ASSERT_THROW(tarrow::migrate::run_once(), fs::filesystem_error);

    EXPECT_EQ(tarrow::startup::version(), "");
    EXPECT_NO_THROW(tarrow::startup::run());
    EXPECT_EQ(tarrow::startup::version(), "0.9.4");

    // Later calls do nothing: a now importable profile is left for the next process.
    ScopedEnv fixed("TARROW_CONFIG_DIR", box.config_dir().string());
    tarrow::startup::run();
    EXPECT_FALSE(fs::exists(box.config_dir() / ".migrated"));
}

// Ctrl-C during start-up ends the program (main turns it into 130) instead of staying
// pending until the command's first prompt; a critical clean-up still holds it back.
TEST(Startup, AnInterruptDuringStartUpEndsIt) {
    Sandbox box;
    support::interrupt::trigger();
    EXPECT_THROW(tarrow::startup::run(), support::Interrupted);
    {
        support::interrupt::Defer hold;
        EXPECT_NO_THROW(tarrow::startup::run());
    }
    support::interrupt::clear();
    EXPECT_NO_THROW(tarrow::startup::run());
}

// The start-up's sweep of the configuration folder knows every file that tarrow replaces
// there: the copy a killed writer left of a file it did not know would stay for good.
TEST(Startup, TheSweepKnowsEveryFileWrittenInTheConfigurationFolder) {
    Sandbox box;
    fs::create_directories(box.home() / ".config/fennick");
    tarrow::migrate::run_once();
    tarrow::paths::set_global("output_dir", (box.root() / "out").string());
    tarrow::paths::remember("quota", support::json::Json::object());
    tarrow::paths::record_dataset("owner/data", (box.root() / "data").string());
    tarrow::paths::record_local_upload("me/up", (box.root() / "up").string(), "up");
    tarrow::session::save("me");
    ASSERT_NE(tarrow::repl::open_history(), nullptr);

    const std::vector<std::string> names = tarrow::startup::detail::config_file_names();
    int files = 0;
    for (const auto& entry : fs::directory_iterator(box.config_dir())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string name = entry.path().filename().string();
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    EXPECT_EQ(files, 6);
}

}  // namespace
