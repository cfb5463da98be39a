// Run-state vocabulary: normalisation of every service spelling, terminal states, records.
#include "tarrow/api/api.h"

#include <gtest/gtest.h>

namespace {

namespace api = tarrow::api;

// Checks how raw run states from the service map onto the tool's vocabulary. normalise_state
// trims, keeps the part after the last dot, lowercases and joins words with underscores, and
// handles cancel spellings specially. is_terminal accepts any spelling of a finished state, and
// RunStatus::to_json writes its keys in a fixed order. StateCase pairs one raw string with its
// expected result.
struct StateCase {
    const char* raw;
    const char* expected;
};

TEST(NormaliseState, MapsServiceSpellingsToTheVocabulary) {
    // "x." leaves nothing after the dot and so is unknown, like blank input. "3" passes through
    // unchanged, so unrecognised words are not rejected.
    const StateCase cases[] = {
        {"", "unknown"},
        {"   ", "unknown"},
        {"COMPLETE", "complete"},
        {"  Running ", "running"},
        {"a.b.Queued", "queued"},
        {"KernelWorkerStatus.ERROR", "error"},
        {"x.", "unknown"},
        {"New Script", "new_script"},
        {"new-script", "new_script"},
        {"3", "3"},
        // cancel words: table rows first, then the word test on the compact key
        {"cancelAcknowledged", "cancelled"},
        {"CANCEL_ACKNOWLEDGED", "cancelled"},
        {"CANCEL_REQUESTED", "cancelling"},
        {"Cancel-Requested", "cancelling"},
        {"Canceling", "cancelling"},
        {"cancelled", "cancelled"},
        {"canceled", "cancelled"},
        {"cancel pending", "cancelled"},
        {"cancel_request", "cancelling"},
        {"cancel_re_quest", "cancelling"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::normalise_state(c.raw), c.expected) << "raw: '" << c.raw << "'";
    }
}

TEST(IsTerminal, OnlyFinishedStatesInAnySpelling) {
    for (const char* state : {"complete", "ERROR", "cancelAcknowledged", "CANCELLED"}) {
        EXPECT_TRUE(api::is_terminal(state)) << state;
    }
    // RUNNING in capitals is still not terminal, while ERROR and CANCELLED are, so the check
    // normalises first. cancelling and timeout do not count as finished.
    for (const char* state : {"cancelling", "queued", "timeout", "unknown", "", "RUNNING"}) {
        EXPECT_FALSE(api::is_terminal(state)) << state;
    }
}

TEST(RunStatusRecord, KeysInOrderAndElapsedOnlyWhenPolled) {
    api::RunStatus status{"error", "boom", std::nullopt, std::nullopt};
    // run_time is written as null when absent, but elapsed is left out entirely until set.
    EXPECT_EQ(status.to_json().dump(), R"({"status":"error","failure":"boom","run_time":null})");
    status.elapsed = 1.5;
    status.run_time = 12.5;
    EXPECT_EQ(status.to_json().dump(),
              R"({"status":"error","failure":"boom","run_time":12.5,"elapsed":1.5})");
}

}  // namespace
