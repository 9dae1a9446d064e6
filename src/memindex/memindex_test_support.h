// memindex/memindex_test_support.h: fixtures shared by the arena and forest tests.
// A built arena with its own RunState; a death-test runner that captures what a failing run prints
// on the console and appends to the log; generators of phrases that land in one chosen tree.
// The node layouts are read here with literal offsets (not the modules' constants), so a test
// notices when a module lays its nodes out differently from the documented tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/phrase_hash.h"
#include "core/run_state.h"
#include "memindex/pool_arena.h"
#include "support/scratch_dir.h"

namespace grav::memtest {

// The bytes of the node `link` designates in the pool whose map is `nodes`.
inline uint8_t* At(NodeMap nodes, uint32_t link) { return PoolArena::nodeAt(nodes, link); }

// A RunState and a built arena. The run record's log (nothing below the report writes to it) goes
// to /dev/null here. A full pool ends the run with exit code 1 and no report (no handler).
class ArenaFixture {
  public:
    explicit ArenaFixture(int32_t bufferSizeKb)
        : runState(std::make_unique<RunState>()), poolArena(std::make_unique<PoolArena>()) {
        runState->inFilePath = "corpus.lst";
        runState->log = std::fopen("/dev/null", "w");
        poolArena->build(bufferSizeKb);
        std::fflush(stdout);
    }
    ~ArenaFixture() {
        poolArena->release();
        std::fclose(runState->log);
    }

    RunState& run() { return *runState; }
    PoolArena& arena() { return *poolArena; }

    // Pool number of a letter and length.
    static uint32_t poolOf(char letter, uint32_t length) {
        return static_cast<uint32_t>(letter - 'a') * 31 + length - 1;
    }
    uint64_t usedBytes(uint32_t pool) const { return poolArena->nextFree[pool]; }
    uint64_t poolBytes(uint32_t pool) const { return poolArena->poolSize[pool % 31 + 1]; }

    // Bumps the pool with one filler allocation so that exactly `roomBytes` remain after it.
    void leaveRoom(uint32_t pool, uint64_t roomBytes) {
        const uint64_t filler = poolBytes(pool) - usedBytes(pool) - roomBytes;
        poolArena->allocateNode(pool, pool % 31 + 1, static_cast<uint32_t>(filler));
        ASSERT_EQ(poolBytes(pool) - usedBytes(pool), roomBytes);
    }

    // The root link of a phrase's tree.
    uint32_t rootOf(const std::string& phrase) const {
        const PoolLocation where = poolArena->locate(phrase.c_str(), length(phrase));
        return PoolArena::loadLink(where.root);
    }
    NodeMap startOf(const std::string& phrase) const {
        return poolArena->locate(phrase.c_str(), length(phrase)).start;
    }

    static uint32_t length(const std::string& phrase) {
        return static_cast<uint32_t>(phrase.size());
    }

  private:
    std::unique_ptr<RunState> runState;
    std::unique_ptr<PoolArena> poolArena;
};

// A forest of `Forest` (BstForest, Btree3Forest) over an arena of BufferSize 1023; put() counts the
// phrase as the scanner would before handing it over.
template <class Forest>
class ForestTest : public ::testing::Test {
  protected:
    ForestTest() : fixture(1023), forest(fixture.run().index, fixture.arena()) {}

    bool put(const std::string& phrase) {
        ++fixture.run().phraseCount;
        return forest.findOrPut(phrase.c_str(), static_cast<uint32_t>(phrase.size()));
    }
    uint64_t attempts() { return fixture.run().index.attemptCount; }
    uint64_t distinct() { return fixture.run().index.distinctCount; }

    ArenaFixture fixture;
    Forest forest;
};

// What a run that ended inside a death test left behind.
struct FailureOutput {
    std::string console;
    std::string log;
};

// Runs `body` in a death-test child whose stdout and run.log go to scratch files, expects the child
// to exit with `exitCode`, and returns both files' bytes.
inline FailureOutput ExpectExitCapturing(RunState& run, int exitCode,
                                         const std::function<void()>& body) {
    testsupport::ScratchDir scratch;
    const std::string consolePath = scratch.pathOf("console.txt");
    const std::string logPath = scratch.pathOf("log.txt");
    std::fflush(stdout);
    if (run.log != nullptr) std::fflush(run.log);
    EXPECT_EXIT(
        {
            if (std::freopen(consolePath.c_str(), "w", stdout) == nullptr) std::_Exit(99);
            run.log = std::fopen(logPath.c_str(), "w");
            body();
        },
        ::testing::ExitedWithCode(exitCode), "");
    return {scratch.read("console.txt"), scratch.read("log.txt")};
}

// Phrase number `index` of `length` bytes: `letter`, then `index` in base 26 ('a'..'z'), most
// significant digit first, padded with 'a'. Greater indexes give greater phrases.
inline std::string MakePhrase(char letter, uint32_t length, uint64_t index) {
    std::string phrase(length, 'a');
    phrase[0] = letter;
    for (uint32_t at = length - 1; at > 0 && index != 0; --at, index /= 26)
        phrase[at] = static_cast<char>('a' + index % 26);
    return phrase;
}

inline uint32_t SlotOf(const std::string& phrase) {
    return Hash13(phrase.c_str(), static_cast<uint32_t>(phrase.size()));
}

// The first `count` phrases (in index order, hence ascending) of one letter and length whose
// Hash13 equals `slot`.
inline std::vector<std::string> PhrasesInSlot(char letter, uint32_t length, uint32_t slot,
                                              size_t count) {
    std::vector<std::string> phrases;
    for (uint64_t index = 0; phrases.size() < count; ++index) {
        std::string phrase = MakePhrase(letter, length, index);
        if (SlotOf(phrase) == slot) phrases.push_back(std::move(phrase));
    }
    return phrases;
}

// `count` ascending phrases of one letter and length that share one tree.
inline std::vector<std::string> PhrasesOfOneTree(char letter, uint32_t length, size_t count) {
    return PhrasesInSlot(letter, length, SlotOf(MakePhrase(letter, length, 0)), count);
}

// A seeded vocabulary of distinct phrases crowded into few trees: `perPool` phrases for each of six
// pools (several letters and lengths, word-tail lengths included), all in root slots below
// `slots`. Each candidate copies a random-length prefix of its pool's base phrase and draws the
// rest from letters and '_', so keys of one tree often first differ deep inside.
inline std::vector<std::string> CrowdedVocabulary(uint64_t seed, size_t perPool, uint32_t slots) {
    struct Pool {
        char letter;
        uint32_t length;
    };
    const Pool pools[] = {{'a', 12}, {'e', 16}, {'m', 17}, {'q', 24}, {'k', 25}, {'z', 31}};
    uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
    auto next = [&state] {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    };
    auto symbol = [&next] {
        const uint32_t pick = static_cast<uint32_t>(next() % 27);
        return pick == 26 ? '_' : static_cast<char>('a' + pick);
    };
    std::vector<std::string> vocabulary;
    for (const Pool& pool : pools) {
        char base[32];
        char candidate[32];
        base[0] = pool.letter;
        for (uint32_t at = 1; at < pool.length; ++at) base[at] = symbol();
        std::set<std::string> accepted;
        while (accepted.size() < perPool) {
            std::memcpy(candidate, base, pool.length);
            for (uint32_t at = 1 + static_cast<uint32_t>(next() % pool.length); at < pool.length;
                 ++at)
                candidate[at] = symbol();
            if (Hash13(candidate, pool.length) >= slots) continue;
            if (accepted.emplace(candidate, pool.length).second)
                vocabulary.emplace_back(candidate, pool.length);
        }
    }
    return vocabulary;
}

inline uint32_t LoadLink(const uint8_t* at) {
    uint32_t link;
    std::memcpy(&link, at, 4);
    return link;
}

}  // namespace grav::memtest
