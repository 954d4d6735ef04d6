/*
 * Puts small matrices through row and column removal, alignment, matching, appending and cloning,
 * and checks three things after each step: the cells, the target and sample lists, and the cached
 * medians with their validity flags. Table gives each cell a value that spells its row and column,
 * so a shifted or swapped line shows in the numbers alone. The matrix keeps pointers to targets
 * and names instead of copies, so the Table behind a matrix has to stay alive and unmoved while
 * the matrix is used.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using namespace cnv;
using Target = IntervalList::Target;

namespace {

// rows x cols with element (i, j) = 10 * i + j, targets t0, t1, ... on chr1
// at 100 * i, samples s0, s1, ...
struct Table {
    // These two vectors own what the matrix points at; growing either after construction could
    // leave the matrix with dangling pointers.
    std::vector<Target> targets;
    std::vector<std::string> names;
    std::unique_ptr<TargetWeightMatrix> m;

    Table(int rows, int cols) : m(new TargetWeightMatrix(rows, cols)) {
        for (int i = 0; i < rows; ++i)
            targets.push_back({"chr1", (Locus)(100 * i), (Locus)(100 * i + 50), '+', "t" + std::to_string(i)});
        for (int j = 0; j < cols; ++j) names.push_back("s" + std::to_string(j));
        // Addresses are taken only once both vectors are full, because an earlier push_back could
        // have moved the elements.
        for (auto& t : targets) m->targets.push_back(&t);
        for (auto& n : names) m->sampleNames.push_back(n.c_str());
        // Writing cells takes both median flags down, so a Table starts without valid medians
        // until a test calls calcMedians.
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) m->set(i, j, 10 * i + j);
    }
};

std::vector<double> column(const TargetWeightMatrix& m, int j) { return m.getColumn(j); }

}  // namespace

TEST(CnvTargetWeightMatrix, MedianFlagsFollowChanges) {
    TargetWeightMatrix zero(3, 2);
    // A new matrix is all zeros and so are its medians, hence both flags start up.
    EXPECT_TRUE(zero.rowMediansValid && zero.columnMediansValid);
    zero.set(0, 0, 1);
    EXPECT_FALSE(zero.rowMediansValid || zero.columnMediansValid);

    // Dropping a row leaves the medians of the remaining rows true but changes what every column's
    // median is taken over, and the reverse for a column. Removing a name that is absent touches
    // nothing.
    struct Case {
        const char* what;
        std::function<void(TargetWeightMatrix&)> op;
        bool rowValid, colValid;
    } cases[] = {
        {"removeRow", [](TargetWeightMatrix& m) { m.removeRow(1); }, true, false},
        {"removeColumn", [](TargetWeightMatrix& m) { m.removeColumn(1); }, false, true},
        {"removeRows", [](TargetWeightMatrix& m) { m.removeRows({0, 2}); }, true, false},
        {"removeColumn absent", [](TargetWeightMatrix& m) { m.removeColumn("nope"); }, true, true},
    };
    for (const Case& c : cases) {
        Table t(4, 3);
        t.m->calcMedians("all");
        c.op(*t.m);
        EXPECT_EQ(c.rowValid, t.m->rowMediansValid) << c.what;
        EXPECT_EQ(c.colValid, t.m->columnMediansValid) << c.what;
        // The median vectors shrink with the matrix even where their values are stale.
        EXPECT_EQ((size_t)t.m->nRows, t.m->rowMedians.size()) << c.what;
        EXPECT_EQ((size_t)t.m->nCols, t.m->columnMedians.size()) << c.what;
    }
}

TEST(CnvTargetWeightMatrix, RemoveRowsAndColumns) {
    Table t(4, 3);
    t.m->calcMedians("row");
    // Indices count rows as they were before the call: {0, 2} leaves t1 and t3, whereas removing
    // one by one without adjusting would leave t1 and t2.
    t.m->removeRows({0, 2});
    ASSERT_EQ(2, t.m->nRows);
    EXPECT_EQ(std::vector<double>({10, 11, 12}), t.m->getRow(0));
    EXPECT_EQ(std::vector<double>({30, 31, 32}), t.m->getRow(1));
    EXPECT_EQ("t1", t.m->targets[0]->name);
    EXPECT_EQ("t3", t.m->targets[1]->name);
    EXPECT_EQ(std::vector<double>({11, 31}), t.m->rowMedians);
    // Three indices against the two rows left is refused with an exception.
    EXPECT_THROW(t.m->removeRows({0, 1, 2}), std::length_error);

    // Two columns named alike: only the first goes.
    t.names[2] = "s0";
    // Assigning to a string may invalidate its earlier c_str(), so the matrix gets the pointer
    // afresh.
    t.m->sampleNames[2] = t.names[2].c_str();
    t.m->removeColumn("s0");
    ASSERT_EQ(2, t.m->nCols);
    EXPECT_EQ(std::vector<double>({11, 31}), column(*t.m, 0));
    EXPECT_STREQ("s1", t.m->sampleNames[0]);
    EXPECT_STREQ("s0", t.m->sampleNames[1]);
}

TEST(CnvTargetWeightMatrix, AlignAndMatchRows) {
    Table t(3, 2);
    // t1 twice, t0 left out, "new" unknown.
    Target again = t.targets[1];
    Target fresh{"chr2", 5, 9, '+', "new"};
    // A row is given out once: the first entry for t1 takes it, while its repeat and the unknown
    // target get zeros.
    std::vector<const Target*> list = {&t.targets[2], &t.targets[1], &again, &fresh};
    auto m = t.m->clone();
    m->calcMedians("all");
    m->alignRows(list);
    ASSERT_EQ(4, m->nRows);
    EXPECT_EQ(std::vector<double>({20, 21}), m->getRow(0));
    EXPECT_EQ(std::vector<double>({10, 11}), m->getRow(1));
    EXPECT_EQ(std::vector<double>({0, 0}), m->getRow(2));
    EXPECT_EQ(std::vector<double>({0, 0}), m->getRow(3));
    // The matrix now holds the list's own pointers, so again and fresh must outlive it.
    EXPECT_EQ(list, m->targets);
    EXPECT_FALSE(m->rowMediansValid || m->columnMediansValid);
    EXPECT_EQ(4u, m->rowMedians.size());

    std::vector<const Target*> same = {&t.targets[0], &t.targets[1], &t.targets[2]};
    std::vector<const Target*> swapped = {&t.targets[2], &t.targets[0], &t.targets[1]};
    // Same name but an end of 151 instead of 150: the interval counts too, so neither mode
    // matches.
    Target moved = t.targets[1];
    moved.end += 1;
    std::vector<const Target*> shifted = {&t.targets[0], &moved, &t.targets[2]};
    std::vector<const Target*> shorter = {&t.targets[0], &t.targets[1]};
    struct Case {
        const std::vector<const Target*>* list;
        bool ordered, want;
    } cases[] = {
        {&same, true, true},     {&same, false, true},     {&swapped, true, false}, {&swapped, false, true},
        {&shifted, false, false}, {&shifted, true, false}, {&shorter, true, false}, {&shorter, false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, t.m->matchRows(*c.list, c.ordered)) << &c - cases;
    TargetWeightMatrix empty(0, 2);
    EXPECT_TRUE(empty.matchRows({}, true));
}

TEST(CnvTargetWeightMatrix, AppendCloneAndReads) {
    Table wide(2, 3), narrow(2, 1);
    narrow.names[0] = "extra";
    wide.m->appendColumns(narrow.m.get());
    ASSERT_EQ(4, wide.m->nCols);
    EXPECT_EQ(std::vector<double>({0, 10}), column(*wide.m, 3));
    EXPECT_EQ(std::vector<double>({10, 11, 12, 10}), wide.m->getRow(1));
    ASSERT_EQ(4u, wide.m->sampleNames.size());
    EXPECT_STREQ("extra", wide.m->sampleNames[3]);
    EXPECT_EQ(4u, wide.m->columnMedians.size());

    Table t(2, 2);
    t.m->calcMedians("row");
    auto c = t.m->clone();
    EXPECT_TRUE(c->rowMediansValid);
    EXPECT_FALSE(c->columnMediansValid);
    EXPECT_EQ(t.m->rowMedians, c->rowMedians);
    // A clone shares the target pointers but has its own cells, as the write below shows.
    EXPECT_EQ(t.m->targets, c->targets);
    c->set(0, 0, 99);
    EXPECT_EQ(0, t.m->get(0, 0));

    RowMajorMatrix rm(2, 2, {1, 2, 3, 4});
    TargetWeightMatrix m(&rm);
    EXPECT_EQ(std::vector<double>({2, 3}), m.columnMeans());
    EXPECT_EQ(std::vector<double>({1, 3}), m.getColumn(0));
    EXPECT_EQ(std::vector<double>({1, 2, 3, 4}), m.toRowMajorArray());
    EXPECT_EQ(std::vector<double>({1, 3, 2, 4}), m.toColumnMajorArray());
}
