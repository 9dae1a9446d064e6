#include "memindex/prefetch_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/phrase_hash.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/memindex_test_support.h"

namespace grav {
namespace {

using memtest::ArenaFixture;

// A phrase sequence that keeps changing the trees the queue is looking ahead in: a few hundred
// keys crowded into three trees of one pool (deep paths that earlier phrases in the queue extend
// and, for method Y, split), each repeated often and sometimes twice in a row, mixed with fresh
// keys of every letter and length.
std::vector<std::string> CrowdedSequence() {
    std::mt19937 random(20261222);
    auto letters = [&random](uint32_t count, char first) {
        std::string text(count, 'a');
        text[0] = first;
        for (uint32_t i = 1; i < count; ++i) {
            const auto r = static_cast<uint32_t>(random() % 27);
            text[i] = r == 26 ? '_' : static_cast<char>('a' + r);
        }
        return text;
    };
    std::vector<std::string> crowded;
    const uint32_t targets[] = {17, 4242, 8191};
    while (crowded.size() < 600) {
        std::string key = letters(20, 't');
        const uint32_t slot = Hash13(key.data(), 20);
        for (const uint32_t target : targets)
            if (slot == target) crowded.push_back(key);
    }
    std::vector<std::string> sequence;
    for (uint32_t i = 0; i < 40000; ++i) {
        const uint32_t pick = static_cast<uint32_t>(random() % 10);
        if (pick < 6) {
            sequence.push_back(crowded[random() % (i < 2000 ? 60 : crowded.size())]);
            if (pick == 0) sequence.push_back(sequence.back());
        } else {
            const uint32_t length = 12 + static_cast<uint32_t>(random() % 20);
            sequence.push_back(letters(length, static_cast<char>('a' + random() % 26)));
        }
    }
    return sequence;
}

// Every node reachable from every root, compared link by link and byte by byte: the two arenas
// must hold the same trees at the same links.
void ExpectSameForest(const PoolArena& a, const PoolArena& b, uint32_t nodeBytesExtra,
                      uint32_t keys) {
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        ASSERT_EQ(a.nextFree[pool], b.nextFree[pool]) << pool;
        const uint32_t length = PoolArena::lengthOf(pool);
        const uint32_t nodeBytes = nodeBytesExtra + keys * length;
        for (uint32_t slot = 0; slot < kRootSlots; ++slot)
            ASSERT_EQ(a.rootLink(pool, slot), b.rootLink(pool, slot)) << pool << " " << slot;
        for (uint64_t link = kRootTableBytes; link < a.nextFree[pool]; link += nodeBytes) {
            const uint32_t node = static_cast<uint32_t>(link);
            ASSERT_EQ(0, std::memcmp(PoolArena::nodeAt(a.nodeMap(pool), node),
                                     PoolArena::nodeAt(b.nodeMap(pool), node), nodeBytes))
                << pool << " " << node;
        }
    }
}

template <class Forest>
void ExpectSameAsOneAtATime(uint32_t nodeBytesExtra, uint32_t keys) {
    const std::vector<std::string> sequence = CrowdedSequence();
    ArenaFixture queued(4000);
    ArenaFixture direct(4000);
    Forest queuedForest(queued.run().index, queued.arena());
    Forest directForest(direct.run().index, direct.arena());
    PrefetchPipeline<Forest> pipeline(queued.run(), queued.arena(), queuedForest);
    for (const std::string& phrase : sequence) {
        char buffer[32] = {};
        std::memcpy(buffer, phrase.data(), phrase.size());
        const auto length = static_cast<uint32_t>(phrase.size());
        PrefetchPipeline<Forest>::put(&pipeline, buffer, length);
        directForest.findOrPut(buffer, length);
    }
    PrefetchPipeline<Forest>::drain(&pipeline);
    EXPECT_EQ(queued.run().index.distinctCount, direct.run().index.distinctCount);
    EXPECT_EQ(queued.run().index.attemptCount, direct.run().index.attemptCount);
    EXPECT_GT(direct.run().index.attemptCount, sequence.size());  // the crowded trees are deep
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        EXPECT_EQ(queued.arena().highWater[length], direct.arena().highWater[length]) << length;
    ExpectSameForest(queued.arena(), direct.arena(), nodeBytesExtra, keys);
}

TEST(PrefetchPipeline, StoresWhatOneLookupAtATimeStoresMethodX) {
    ExpectSameAsOneAtATime<BstForest>(8, 1);
}

TEST(PrefetchPipeline, StoresWhatOneLookupAtATimeStoresMethodY) {
    ExpectSameAsOneAtATime<Btree3Forest>(12, 2);
}

// While the forest works on a phrase, the queue tells the phrase and line counts of the moment it
// was handed over, however far the scanner has gone on meanwhile.
class CountingForest {
  public:
    bool findOrPutAt(const PoolLocation&, const char* phrase, uint32_t) {
        const HandOverCounts* counts = queue->storing();
        if (counts == nullptr) {
            ADD_FAILURE() << "no counts while a phrase is stored";
            return true;
        }
        seen.push_back({counts->phraseCount, counts->lineCount, phrase[1]});
        return true;
    }
    static uint32_t nextOnPath(const uint8_t*, const PhraseKey&) { return 0; }
    struct Seen {
        uint64_t phraseCount;
        uint64_t lineCount;
        char mark;
    };
    std::vector<Seen> seen;
    const PrefetchPipeline<CountingForest>* queue = nullptr;
};

TEST(PrefetchPipeline, ForestSeesTheCountsOfHandOver) {
    ArenaFixture fixture(1023);
    RunState& run = fixture.run();
    CountingForest forest;
    PrefetchPipeline<CountingForest> pipeline(run, fixture.arena(), forest);
    forest.queue = &pipeline;
    for (uint32_t i = 0; i < 300; ++i) {
        run.phraseCount = 1000 + i;
        run.lineCount = 7 * i;
        char phrase[32] = "a_phrase_of_some_words";
        phrase[1] = static_cast<char>('a' + i % 26);
        PrefetchPipeline<CountingForest>::put(&pipeline, phrase, 22);
    }
    run.phraseCount = 5;
    PrefetchPipeline<CountingForest>::drain(&pipeline);
    EXPECT_EQ(run.phraseCount, 5u);  // the scanner's own counts are never touched
    EXPECT_EQ(pipeline.storing(), nullptr);
    ASSERT_EQ(forest.seen.size(), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
        EXPECT_EQ(forest.seen[i].phraseCount, 1000u + i) << i;
        EXPECT_EQ(forest.seen[i].lineCount, 7u * i) << i;
        EXPECT_EQ(forest.seen[i].mark, static_cast<char>('a' + i % 26)) << i;
    }
}

}  // namespace
}  // namespace grav
