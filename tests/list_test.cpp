// The singly linked lists under the scratch stacks: LinearList pushes at the front (a stack),
// SingleList appends at the end (a queue); both own their nodes and never their elements.
#include <gtest/gtest.h>

#include <vector>

#include "support/mocks.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

using tarnix_test::CountedScratch;
using tarnix_test::Tally;

// The elements from head to tail, after checking the shape every list keeps: head is null
// exactly when tail is, and following next from head ends at tail.
template <class List>
std::vector<int*> Items(const List& list) {
  EXPECT_EQ(list.head == nullptr, list.tail == nullptr);
  EXPECT_EQ(list.IsEmpty(), list.head == nullptr);
  std::vector<int*> items;
  auto* last = list.head;
  for (auto* node = list.head; node != nullptr; node = node->next) {
    items.push_back(node->item);
    last = node;
  }
  EXPECT_EQ(last, list.tail);
  return items;
}

TEST(LinearListTest, ANewListIsEmpty) {
  LinearList<int, int> list;
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(LinearListTest, PushFrontAndTakeFrontAreLastInFirstOut) {
  int a = 1, b = 2, c = 3;
  LinearList<int, int> list;
  list.PushFront(&a);
  EXPECT_EQ(Items(list), (std::vector<int*>{&a}));
  list.PushFront(&b);
  list.PushFront(&c);
  EXPECT_EQ(Items(list), (std::vector<int*>{&c, &b, &a}));
  for (auto* node = list.head; node != nullptr; node = node->next) EXPECT_EQ(node->key, 0);

  EXPECT_EQ(list.TakeFront(), &c);
  EXPECT_EQ(Items(list), (std::vector<int*>{&b, &a}));
  EXPECT_EQ(list.TakeFront(), &b);
  EXPECT_EQ(list.TakeFront(), &a);
  EXPECT_TRUE(Items(list).empty());

  // Usable again once emptied.
  list.PushFront(&b);
  EXPECT_EQ(Items(list), (std::vector<int*>{&b}));
  EXPECT_EQ(list.TakeFront(), &b);
}

TEST(SingleListTest, AppendAndTakeFrontAreFirstInFirstOut) {
  int a = 1, b = 2, c = 3;
  SingleList<int> list;
  EXPECT_TRUE(Items(list).empty());
  list.Append(&a);
  list.Append(&b);
  list.Append(&c);
  EXPECT_EQ(Items(list), (std::vector<int*>{&a, &b, &c}));

  EXPECT_EQ(list.TakeFront(), &a);
  list.Append(&a);
  EXPECT_EQ(Items(list), (std::vector<int*>{&b, &c, &a}));
  EXPECT_EQ(list.TakeFront(), &b);
  EXPECT_EQ(list.TakeFront(), &c);
  EXPECT_EQ(list.TakeFront(), &a);
  EXPECT_TRUE(Items(list).empty());

  // Appending to an emptied list starts it afresh.
  list.Append(&c);
  EXPECT_EQ(Items(list), (std::vector<int*>{&c}));
  EXPECT_EQ(list.TakeFront(), &c);
}

// The sanitizer build reports nodes that the destructors leave behind.
TEST(ListDestructorTest, FreesTheNodesButNotTheElements) {
  Tally tally;
  CountedScratch first(&tally), second(&tally), third(&tally);
  {
    LinearList<RWScratchPoolable, int> stack;
    SingleList<RWScratchPoolable> queue;
    for (RWScratchPoolable* object : {&first, &second, &third}) {
      stack.PushFront(object);
      queue.Append(object);
    }
  }
  EXPECT_EQ(tally.destroyed.load(), 0);
}

}  // namespace
