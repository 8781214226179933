/*
 * Checks a table that gives names and addresses small integer ids, each the index of a record with
 * a name, a body and a slot. Names and addresses are two ways to the same record: a method is
 * interned by name and may get a body later, while a function is entered by address and may get
 * its name later. Lookups that find nothing answer -1 or null. Each test builds its own table,
 * because the expected ids depend on the order of insertion, starting at 0.
 */
#include "vm/symboltable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vm::SymbolTable;

int64_t intern(SymbolTable& t, const char* text) {
    return t.internMethodName(text, std::strlen(text));
}
int64_t find(const SymbolTable& t, const char* text) {
    return t.findMethodName(text, std::strlen(text));
}

// Only the addresses of these two variables matter: they stand for distinct functions and are not
// called.
int fnA = 0;
int fnB = 0;

TEST(SymbolTable, MethodNamesGetOneIdEach) {
    SymbolTable t;
    int64_t a = intern(t, "/int@/main(/String[])");
    int64_t b = intern(t, "/void@/String/String()");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(intern(t, "/int@/main(/String[])"), a);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(find(t, "/void@/String/String()"), b);
    // The name lacks just the closing parentheses, which shows that the whole text must match and
    // a prefix is not enough.
    EXPECT_EQ(find(t, "/void@/String/String"), -1);
    const vm::SymbolRecord* r = t.record(a);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->name.equalsCString("/int@/main(/String[])"));
    EXPECT_EQ(r->body, nullptr);
    EXPECT_EQ(r->slot, -1);
    EXPECT_EQ(t.record(2), nullptr);
    EXPECT_EQ(t.record(-1), nullptr);
}

TEST(SymbolTable, SlotsAndBodiesAreFoundByNameAndByAddress) {
    SymbolTable t;
    int64_t id = intern(t, "/void@/List/add(/Object)");
    static const uint8_t body[4] = {};
    t.setMethodSlot(id, 5);
    t.bindMethodBody(id, body);
    // The length is passed by hand and must equal the character count of the literal, here 24, or
    // the lookup would compare a different name.
    EXPECT_EQ(t.methodSlotByName("/void@/List/add(/Object)", 24), 5);
    EXPECT_EQ(t.methodSlotByName("/void@/List/remove(/Object)", 27), -1);
    EXPECT_EQ(t.findFunctionId(body), id);
    EXPECT_EQ(t.record(id)->body, body);
    // A null body is stored but never mapped.
    t.bindMethodBody(id, nullptr);
    EXPECT_EQ(t.record(id)->body, nullptr);
    // The count stays at 1 because the earlier address keeps its mapping even though the record's
    // body is now null.
    EXPECT_EQ(t.bodyCount(), 1u);
    // Ids without a record are ignored.
    t.setMethodSlot(99, 1);
    t.bindMethodBody(-4, body);
    EXPECT_EQ(t.size(), 1u);
}

TEST(SymbolTable, FunctionsGetAnIdOnceAndTheirSignatureLater) {
    SymbolTable t;
    EXPECT_EQ(t.findFunctionId(static_cast<const void*>(&fnA)), -1);
    int64_t a = t.functionId(static_cast<const void*>(&fnA));
    int64_t b = t.functionId(static_cast<const void*>(&fnB));
    EXPECT_NE(a, b);
    EXPECT_EQ(t.functionId(static_cast<const void*>(&fnA)), a);
    EXPECT_EQ(t.record(a)->name.length, 0u);
    ASSERT_TRUE(
        t.registerNativeSignature(static_cast<const void*>(&fnB), "/String@/String/trim()", 22));
    // The signature is put into the record that fnB already had, so its id stays valid, the name
    // now leads to it, and the size remains 2.
    EXPECT_EQ(find(t, "/String@/String/trim()"), b);
    EXPECT_TRUE(t.record(b)->name.equalsCString("/String@/String/trim()"));
    EXPECT_EQ(t.size(), 2u);
}

TEST(SymbolTable, KnownMemberNameReturnsTheGivenIndexAndAppendsNothing) {
    SymbolTable t;
    int64_t first = t.internMemberName("/int@/Point/x", 13, 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(t.record(first)->slot, 0);
    int64_t second = t.internMemberName("/int@/Point/y", 13, 1);
    EXPECT_EQ(second, 1);
    // For a known name the result is the index passed in, 7, and not the record's id 0. The record
    // keeps its first slot, as checked below.
    EXPECT_EQ(t.internMemberName("/int@/Point/x", 13, 7), 7);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.record(first)->slot, 0);
}

TEST(SymbolTable, ClearingEmptiesRecordsNamesAndBodies) {
    SymbolTable t;
    int64_t id = intern(t, "/void@/A/f()");
    t.bindMethodBody(id, static_cast<const void*>(&fnA));
    t.clearRecords();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.nameCount(), 0u);
    EXPECT_EQ(find(t, "/void@/A/f()"), -1);
    // Clearing the records leaves the address map alone. A full reset takes both calls, after
    // which ids start from 0 again.
    EXPECT_EQ(t.bodyCount(), 1u);
    t.clearBodies();
    EXPECT_EQ(t.bodyCount(), 0u);
    EXPECT_EQ(intern(t, "/void@/A/f()"), 0);
}

}  // namespace
