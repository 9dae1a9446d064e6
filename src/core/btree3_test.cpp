// The order of the steps of core/btree3.h. Method Z's swap file can end the run at any read or
// write, and what was written before stays on disk, so the order in which a lookup, an insertion
// and the walk read and write the fields is part of what they do. The forest tests see the trees
// after each lookup and at each allocation; these see every step in between, on a store of
// one-letter keys that writes down each access.
#include "core/btree3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/path_stack.h"
#include "core/run_state.h"

namespace grav {
namespace {

// Steps: "C3.k1" compares the phrase with key1 of node 3, "R3.k2" / "W3.k2" read / write the whole
// key2, "R3.k2[0]" / "W3.k2[0]" its first byte, "W3.k1=p" writes the phrase, "R3.c1" / "W3.c1"
// a child link, "R3.links" all three links, "new4" asks for node 4, "root4" hangs it in as root,
// "V3.k1" hands key1 to the walk's visitor. Moving a key is a read and a later write, as in a
// file.
class TracedNodes {
  public:
    using Node = uint32_t;
    using View = uint32_t;
    struct KeyRef {
        uint32_t node;
        uint32_t field;  // 1 or 2
    };
    static constexpr bool kPathLimitOnDescent = true;

    struct Cell {
        Node links[3] = {};
        char keys[3] = {};  // [1], [2]; 0 empty
    };

    static View at(Node node) { return node; }
    static KeyRef key1(View node) { return {node, 1}; }
    static KeyRef key2(View node) { return {node, 2}; }
    Node child(View node, uint32_t branch) {
        note("R", node, ".c" + std::to_string(branch));
        return cells[node].links[branch];
    }
    void setChild(View node, uint32_t branch, Node child) {
        note("W", node, ".c" + std::to_string(branch));
        cells[node].links[branch] = child;
    }
    void readLinks(View node, Node links[3]) {
        note("R", node, ".links");
        for (int i = 0; i < 3; ++i) links[i] = cells[node].links[i];
    }
    bool isEmpty(KeyRef key) {
        note("R", key, "[0]");
        return keyAt(key) == 0;
    }
    void clearKey(KeyRef key) {
        note("W", key, "[0]");
        keyAt(key) = 0;
    }
    void readKey(KeyRef key, uint8_t* held) {
        note("R", key, "");
        held[0] = static_cast<uint8_t>(keyAt(key));
    }
    void writeKey(KeyRef key, const uint8_t* held) {
        note("W", key, "");
        keyAt(key) = static_cast<char>(held[0]);
    }
    void beginKeyMove(KeyRef from, KeyRef, uint8_t* spare) { readKey(from, spare); }
    void endKeyMove(KeyRef to, const uint8_t* spare) { writeKey(to, spare); }
    int compare(KeyRef key) {
        note("C", key, "");
        return phrase - keyAt(key);
    }
    void writePhrase(KeyRef key) {
        note("W", key, "=p");
        keyAt(key) = phrase;
    }
    void holdPhrase(uint8_t* held) const { held[0] = static_cast<uint8_t>(phrase); }
    Node allocateNode() {
        cells.emplace_back();
        steps += " new" + std::to_string(cells.size() - 1);
        return static_cast<Node>(cells.size() - 1);
    }
    void setRoot(Node node) {
        steps += " root" + std::to_string(node);
        root = node;
    }
    [[noreturn]] static void failPathTooLong() { std::abort(); }
    [[noreturn]] static void failWalkTooHigh() { std::abort(); }

    // Stores `letter`; the steps of this call only are kept (without the leading space). An empty
    // tree is opened outside the shared code, as the forests do.
    bool put(char letter) {
        steps.clear();
        phrase = letter;
        if (root == 0) {
            cells.emplace_back();
            cells.back().keys[1] = letter;
            root = static_cast<Node>(cells.size() - 1);
            return true;
        }
        const bool stored = Btree3<TracedNodes>::findOrInsert(*this, root, *stack, counters);
        steps.erase(0, 1);
        return stored;
    }
    void putAll(const std::string& letters) {
        for (const char letter : letters) put(letter);
    }

    std::vector<Cell> cells = std::vector<Cell>(1);  // node 0 is the null link
    Node root = 0;
    char phrase = 0;
    std::string steps;
    IndexCounters counters;
    std::unique_ptr<PathStack> stack = std::make_unique<PathStack>();

  private:
    char& keyAt(KeyRef key) { return cells[key.node].keys[key.field]; }
    void note(const char* kind, Node node, const std::string& what) {
        steps += " " + std::string(kind) + std::to_string(node) + what;
    }
    void note(const char* kind, KeyRef key, const std::string& what) {
        note(kind, key.node, ".k" + std::to_string(key.field) + what);
    }
};

// Each case builds a tree from `before` and stores `phrase`; its steps must come in this order.
// Within a level every key that moves is read before its field changes, the split node is changed
// before the new node is filled, and each level is complete before the next node is asked for.
TEST(Btree3, EachLookupAndInsertionCaseStepsInItsFixedOrder) {
    struct Case {
        const char* name;
        const char* before;
        char phrase;
        bool stored;
        const char* steps;
    };
    const Case cases[] = {
        {"a stored phrase is found with reads only", "bc", 'c', false, "C1.k1 R1.k2[0] C1.k2"},
        {"a one-key leaf moves key1 aside for a smaller phrase", "b", 'a', true,
         "C1.k1 R1.c0 R1.k2[0] R1.k1 W1.k2 W1.k1=p"},
        {"a one-key leaf takes a greater phrase as key2", "a", 'b', true,
         "C1.k1 R1.k2[0] R1.c1 R1.k2[0] W1.k2=p"},
        {"leaf split, phrase below both keys", "bc", 'a', true,
         "C1.k1 R1.c0 R1.k2[0] new2 R1.k1 R1.k2 W1.k1=p W1.k2[0] W2.k1 new3 W3.k1 W3.c0 W3.c1 "
         "root3"},
        {"leaf split, phrase between the keys", "ac", 'b', true,
         "C1.k1 R1.k2[0] C1.k2 R1.c1 R1.k2[0] new2 R1.k2 W1.k2[0] W2.k1 new3 W3.k1 W3.c0 W3.c1 "
         "root3"},
        {"leaf split, phrase above both keys", "ab", 'c', true,
         "C1.k1 R1.k2[0] C1.k2 R1.c2 R1.k2[0] new2 R1.k2 W1.k2[0] W2.k1=p new3 W3.k1 W3.c0 W3.c1 "
         "root3"},
        {"a one-key parent takes the key from child0", "cdeb", 'a', true,
         "C3.k1 R3.c0 C1.k1 R1.c0 R1.k2[0] new4 R1.k1 R1.k2 W1.k1=p W1.k2[0] W4.k1 R3.k2[0] R3.k1 "
         "W3.k2 W3.k1 R3.c1 W3.c2 W3.c1"},
        {"a one-key parent takes the key from child1", "cdef", 'g', true,
         "C3.k1 R3.k2[0] R3.c1 C2.k1 R2.k2[0] C2.k2 R2.c2 R2.k2[0] new4 R2.k2 W2.k2[0] W4.k1=p "
         "R3.k2[0] W3.k2 W3.c2"},
        {"parent split from child0", "gfedcb", 'a', true,
         "C3.k1 R3.c0 C1.k1 R1.c0 R1.k2[0] new5 R1.k1 R1.k2 W1.k1=p W1.k2[0] W5.k1 R3.k2[0] new6 "
         "R3.k1 R3.k2 R3.c1 R3.c2 W3.k1 W3.k2[0] W3.c1 W6.k1 W6.c0 W6.c1 new7 W7.k1 W7.c0 W7.c1 "
         "root7"},
        {"parent split from child1", "mkigeh", 'j', true,
         "C3.k1 R3.k2[0] C3.k2 R3.c1 C4.k1 R4.k2[0] C4.k2 R4.c2 R4.k2[0] new5 R4.k2 W4.k2[0] "
         "W5.k1=p R3.k2[0] new6 R3.k2 R3.c2 W3.k2[0] W6.k1 W6.c0 W6.c1 new7 W7.k1 W7.c0 W7.c1 "
         "root7"},
        {"parent split from child2", "mkigen", 'o', true,
         "C3.k1 R3.k2[0] C3.k2 R3.c2 C2.k1 R2.k2[0] C2.k2 R2.c2 R2.k2[0] new5 R2.k2 W2.k2[0] "
         "W5.k1=p R3.k2[0] new6 R3.k2 R3.c2 W3.k2[0] W6.k1 W6.c0 W6.c1 new7 W7.k1 W7.c0 W7.c1 "
         "root7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TracedNodes nodes;
        nodes.putAll(c.before);
        EXPECT_EQ(nodes.put(c.phrase), c.stored);
        EXPECT_EQ(nodes.steps, c.steps);
    }
}

// After "gfedcba" the root {d} has {b} (child0 {a}, child1 {c}, and the stale child2 {g} of its
// split) and {f} ({e}, {g}). The walk reads the three links in one step, reads key2's first byte
// only where child2 is set, clears the stale child2 without following it, and writes no link that
// is 0 already.
TEST(Btree3, WalkStepsClearAStaleChild2AndLeaveZeroLinksUnwritten) {
    TracedNodes nodes;
    nodes.putAll("gfedcba");
    ASSERT_EQ(nodes.root, 7u);
    ASSERT_EQ(nodes.cells[3].keys[2], 0);
    ASSERT_EQ(nodes.cells[3].links[2], 2u);  // stale: {g} hangs below {f}
    nodes.steps.clear();
    std::string visited;
    Btree3<TracedNodes>::walk(nodes, nodes.root, *nodes.stack, [&](TracedNodes::KeyRef key) {
        nodes.steps += " V" + std::to_string(key.node) + ".k" + std::to_string(key.field);
        visited += nodes.cells[key.node].keys[key.field];
    });
    EXPECT_EQ(nodes.steps.substr(1),
              "R7.links W7.c1 R6.links W6.c1 R2.links R2.links V2.k1 R2.k2[0] R6.links R6.links "
              "W6.c0 R4.links R4.links V4.k1 R4.k2[0] R6.links V6.k1 R6.k2[0] R7.links R7.links "
              "W7.c0 R3.links R3.k2[0] W3.c2 W3.c1 R5.links R5.links V5.k1 R5.k2[0] R3.links "
              "R3.links W3.c0 R1.links R1.links V1.k1 R1.k2[0] R3.links V3.k1 R3.k2[0] R7.links "
              "V7.k1 R7.k2[0]");
    EXPECT_EQ(visited, "gefcabd");
    for (uint32_t node = 1; node < nodes.cells.size(); ++node) {
        const TracedNodes::Cell& cell = nodes.cells[node];
        EXPECT_EQ(cell.links[0] | cell.links[1] | cell.links[2], 0u) << node;
    }
}

}  // namespace
}  // namespace grav
