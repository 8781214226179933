// The blocks of the text form: ConstantTables, ClassRecords, native libraries and
// fillers, turned into link-area records and section data.

#include <bit>

#include "exec/image_format.h"
#include "exec/instruction.h"
#include "tools/asm/parser.h"

namespace tmvasm {
namespace {

// The fix-up keeps the default DISPLACEMENT mode, so the 8 bytes at `at` receive the target's
// offset minus (item offset + anchor). Both numbers count from the first byte of the item or table
// body that owns the list, so a caller appending in the middle of a longer run must add its own
// start.
void addFixup(std::vector<Fixup>& fixups, uint32_t at, uint32_t anchor, const Ref& ref, int line) {
    Fixup f;
    f.at = at;
    f.anchor = anchor;
    f.ref = ref;
    f.line = line;
    fixups.push_back(f);
}

Ref labelRef(const std::string& label) {
    Ref r;
    r.type = Ref::LABEL;
    r.label = label;
    return r;
}

// The index must come from internPool of the same Program, since it is a position in that pool and
// not an image offset.
Ref poolRef(uint32_t index) {
    Ref r;
    r.type = Ref::POOL;
    r.index = index;
    return r;
}

// A 32-byte Value image: the first word, then the immediate as a cell holds it.
std::vector<uint8_t> cellImage(uint64_t firstWord, const OperandValue& v) {
    // The bytes are the first word at 0, the payload at 8, the type byte at 16, then zeros up to
    // CELL_SIZE. A caller with no first word passes 0.
    std::vector<uint8_t> b;
    putU64(b, firstWord);
    uint64_t payload = 0;
    uint8_t type = exec::CELL_NULL;
    switch (v.kind) {
        case exec::OPERAND_INT:
            type = exec::CELL_INT;
            // Narrow values are cut to their own width and the rest of the payload stays zero, not
            // sign-extended: an int of -1 becomes 0x00000000FFFFFFFF and a short of -2 becomes
            // 0xFFFE.
            payload = static_cast<uint32_t>(v.value);
            break;
        case exec::OPERAND_LONG:
            type = exec::CELL_LONG;
            payload = v.value;
            break;
        case exec::OPERAND_DOUBLE:
            type = exec::CELL_DOUBLE;
            payload = v.value;
            break;
        case exec::OPERAND_BOOL:
            type = exec::CELL_BOOL;
            payload = v.value != 0 ? 1 : 0;
            break;
        case exec::OPERAND_BYTE:
            type = exec::CELL_BYTE;
            payload = v.value & 0xFF;
            break;
        case exec::OPERAND_CHAR:
            type = exec::CELL_CHAR;
            payload = v.value & 0xFFFF;
            break;
        case exec::OPERAND_SHORT:
            type = exec::CELL_SHORT;
            payload = v.value & 0xFFFF;
            break;
        case exec::OPERAND_TYPE_MARKER:
            type = exec::CELL_TYPE_MARKER;
            payload = static_cast<uint32_t>(v.value);
            break;
        case exec::OPERAND_NULL:
            break;
        default:
            // Strings and labels end up here because they need a fix-up, and this function returns
            // only bytes, with no list to record one in.
            throw LineError("a cell in the image holds a number, a bool, a type marker or null");
    }
    putU64(b, payload);
    b.push_back(type);
    b.resize(exec::CELL_SIZE, 0);
    return b;
}

}  // namespace

// The instruction takes 16 bytes (opcode, operand kind, 8-byte value), the three descriptor bytes
// sit at 16, 17 and 18, and the parameter codes start at 19. The final resize pads with zeros, but
// it would also cut off a list that is too long, so the parameter limit in parseForeignOptions has
// to hold before this is called.
std::vector<uint8_t> foreignCallBody(const ForeignSignature& s) {
    std::vector<uint8_t> b;
    putU32(b, exec::OP_callForeign);
    putU32(b, exec::OPERAND_REGISTER);
    putU64(b, 0);
    b.push_back(s.convention);
    b.push_back(s.argumentCount);
    b.push_back(s.returnCode);
    b.insert(b.end(), s.parameters.begin(), s.parameters.end());
    b.resize(exec::FUNCTION_RECORD_SIZE - exec::FUNCTION_CALL, 0);
    return b;
}

// Writes 32 bytes: the kind, two string references of 12 bytes each (8-byte displacement, 4-byte
// length) and a zero word. Both name indexes must already be interned in this program, because the
// lengths are read from its symbol table here, while the displacements wait for layout.
void putEntryDescriptor(std::vector<uint8_t>& bytes, std::vector<Fixup>& fixups, uint32_t kind,
                        uint32_t shortName, uint32_t fullName, const Program& program, int line) {
    // The descriptor may follow other bytes, as in a class record, so its start is taken before
    // anything is appended and every fix-up offset is built on it.
    uint32_t base = static_cast<uint32_t>(bytes.size());
    putU32(bytes, kind);
    uint32_t names[2] = {shortName, fullName};
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t at = base + exec::ENTRY_SHORT_NAME + i * exec::STRING_REF_SIZE;
        Ref r;
        r.type = Ref::SYMBOL;
        r.index = names[i];
        // A name's displacement is measured from its own field, so anchor and position are the
        // same. For the second name that field lies STRING_REF_SIZE further on, matching the 12
        // bytes written in each pass.
        addFixup(fixups, at, at, r, line);
        putU64(bytes, 0);
        putU32(bytes, static_cast<uint32_t>(program.symbols[names[i]].size()));
    }
    putU32(bytes, 0);
}

// ---------------------------------------------------------------------------
// .constants

void Parser::beginConstants() {
    Item item;
    item.kind = Item::TABLE;
    item.line = line_;
    item.text = text_;
    // The table is appended before its options are read, and its index is kept instead of a
    // reference, since later items may move the vector's storage. Entry lines find their table
    // through this index.
    tableItem_ = appendItem(LINK, std::move(item));
    // The block is open even when the options are faulty, so that its entries are
    // not taken for instructions.
    block_ = CONSTANTS;
    blockLine_ = line_;
    while (!atEnd()) {
        if (!atOption() || peek().text != "pad") {
            throw LineError("expected pad=N or the end of the line");
        }
        // One call takes the option's name and the next takes the '=' after it; the other option
        // loops here use the same pair.
        next();
        next();
        // Without pad= the item keeps -1, which means align to 32 bytes. An explicit pad=0 is
        // therefore different from leaving the option out. If it is repeated, the last value
        // stands.
        p_.regions[LINK][tableItem_].pad = static_cast<int>(parseInteger(0, 255, "pad"));
    }
}

// Builds one table entry in a local and adds it to the table only after the whole line has parsed,
// so a line that throws leaves no partial entry behind. The keyword picks the kind and the body;
// name, optional full name and label handling are common to all forms.
void Parser::parseConstantEntry(const std::string& keyword) {
    TableEntry e;
    e.line = line_;
    e.text = text_;
    // Noted before parseName consumes the token: only a name written as an identifier becomes a
    // label that other lines can refer to.
    bool named = peek().is(TokenType::IDENT);
    std::string name = parseName("the entry's name");
    std::string full;
    if (peek().is(TokenType::STRING) && peek().prefix == 0) {
        full = next().text;
    }
    e.shortName = p_.internSymbol(name);
    // A missing full name is interned as the empty string, so the descriptor has a valid symbol
    // index in either case.
    e.fullName = p_.internSymbol(full);
    // The zeroed cell is the body that classcell and entry keep, and alias adds only a fix-up to
    // it; static, method and foreign replace it.
    e.body.assign(exec::CELL_SIZE, 0);

    if (keyword == "static") {
        e.kind = exec::ENTRY_STATIC;
        OperandValue value;
        // A static written without a value starts as null, which cellImage turns into a zero
        // payload with type CELL_NULL.
        value.kind = exec::OPERAND_NULL;
        if (!atEnd() && !atOption()) {
            value = parseOperand();
        }
        uint64_t key = 0;
        while (!atEnd()) {
            if (!atOption() || peek().text != "key") {
                throw LineError("expected key=CLASS:INDEX or the end of the line");
            }
            next();
            next();
            int64_t c = parseInteger(0, UINT32_MAX, "the key's class number");
            expectPunct(':', "between the key's class number and index");
            int64_t i = parseInteger(0, UINT32_MAX, "the key's member index");
            key = exec::staticKey(static_cast<uint32_t>(c), static_cast<uint32_t>(i));
        }
        // The key combines the class number and member index and goes into the cell's first word;
        // it stays 0 when key= is absent.
        e.body = cellImage(key, value);
    } else if (keyword == "method") {
        e.kind = exec::ENTRY_METHOD;
        std::string target = parseLabelRef("the method's code");
        e.body.clear();
        putU32(e.body, exec::OP_jump);
        putU32(e.body, exec::OPERAND_DISPLACEMENT);
        putU64(e.body, 0);
        e.body.resize(exec::CELL_SIZE, 0);
        // The body is a jump whose operand is filled at layout. The anchor is the jump's length,
        // so the displacement counts from the byte after the instruction: a body at 600 with a
        // 16-byte jump and a target at 1000 gets 384.
        addFixup(e.fixups, exec::operandValueOffset(0), exec::instructionLength(exec::OP_jump),
                 labelRef(target), line_);
    } else if (keyword == "foreign") {
        e.kind = exec::ENTRY_METHOD;
        e.body = foreignCallBody(parseForeignOptions());
    } else if (keyword == "alias") {
        e.kind = exec::ENTRY_ALIAS;
        std::string target = parseLabelRef("the cell it names");
        // The cell's first word will hold the distance from the body's own first byte to the named
        // cell.
        addFixup(e.fixups, 0, 0, labelRef(target), line_);
        while (!atEnd()) {
            if (!atOption() || peek().text != "kind") {
                throw LineError("expected kind=31 or kind=34");
            }
            next();
            next();
            int64_t kind = parseInteger(0, UINT32_MAX, "kind");
            if (kind != exec::ENTRY_ALIAS && kind != exec::ENTRY_ALIAS_34) {
                throw LineError("an alias entry has kind 31 or 34");
            }
            e.kind = static_cast<uint32_t>(kind);
        }
    } else if (keyword == "classcell") {
        e.kind = exec::ENTRY_CLASS_CELL;
    } else if (keyword == "entry") {
        if (!atOption() || peek().text != "kind") {
            throw LineError("entry needs kind=N");
        }
        next();
        next();
        e.kind = static_cast<uint32_t>(parseInteger(0, UINT32_MAX, "kind"));
        // A kind-23 entry needs an instruction as its body, and this form leaves only zero bytes
        // there, so the kind is refused.
        if (e.kind == exec::ENTRY_METHOD) {
            throw LineError("write a kind-23 entry with method or foreign");
        }
    } else {
        throw LineError("unknown constant entry '" + keyword +
                        "' (static, method, foreign, alias, classcell or entry)");
    }
    expectEnd();
    if (named) {
        checkLabel(name);
        e.label = name;
        // The label of such an entry names an instruction and not a data cell, so it is recorded
        // among the code labels.
        if (e.kind == exec::ENTRY_METHOD) {
            codeLabels_.insert(name);
        }
    } else {
        // The leading '#' marks the label as anonymous, as in #e0, and the program-wide counter
        // keeps it distinct from other generated labels.
        e.label = p_.anonymousLabel('e');
    }
    // entryLabels and entryNames run in parallel: the same index must describe the same entry, so
    // the two pushes belong together.
    p_.entryLabels.push_back(e.label);
    p_.entryNames.push_back(name);
    p_.regions[LINK][tableItem_].entries.push_back(std::move(e));
}

// ---------------------------------------------------------------------------
// .class

void Parser::beginClass() {
    // Clears everything left from an earlier class, then opens the block before any check, so that
    // lines after a faulty .class are still read as class lines.
    class_ = ClassSpec();
    class_.line = line_;
    class_.text = text_;
    block_ = CLASS;
    blockLine_ = line_;
    if (!peek().is(TokenType::IDENT)) {
        throw LineError("expected the class's name after .class");
    }
    class_.label = next().text;
    bool explicitName = false;
    // An empty string stands for none; endClass turns it into an integer operand of 0 in place of
    // a displacement.
    auto labelOrNone = [&](const char* what) -> std::string {
        if (peek().isIdent("none")) {
            next();
            return {};
        }
        return parseLabelRef(what);
    };
    while (!atEnd()) {
        if (!atOption()) {
            throw LineError("expected key=value");
        }
        std::string key = next().text;
        next();
        if (key == "cell") {
            class_.cell = parseLabelRef("cell=");
            class_.hasCell = true;
        } else if (key == "name") {
            explicitName = true;
            if (peek().isIdent("none")) {
                next();
                // name=none differs from leaving name= out: explicitName is already set, so the
                // class's label is not used as the default name, and endClass writes a string
                // operand of value 0.
                class_.hasName = false;
            } else if (peek().is(TokenType::STRING) && peek().prefix == 0) {
                class_.hasName = true;
                class_.name = parseStringConstant(next());
            } else {
                throw LineError("name= takes a string or none");
            }
        } else if (key == "path") {
            if (!peek().is(TokenType::STRING) || peek().prefix != 0) {
                throw LineError("path= takes a string");
            }
            class_.path = parseStringConstant(next());
            class_.hasPath = true;
        } else if (key == "init") {
            class_.initialiser = labelOrNone("init=");
        } else if (key == "finalizer") {
            class_.finaliser = labelOrNone("finalizer=");
        } else if (key == "library") {
            class_.library = labelOrNone("library=");
        } else if (key == "super") {
            if (peek().isIdent("none")) {
                next();
                class_.superclass = OperandValue();
            } else {
                class_.superclass = parseOperand();
                // A string operand would otherwise be accepted by parseOperand and written into
                // the superclass field as it stands.
                if (class_.superclass.kind == exec::OPERAND_STRING) {
                    throw LineError("super= takes class[N], @cell or none");
                }
            }
        } else if (key == "type") {
            class_.typeCode = static_cast<uint32_t>(parseInteger(0, UINT32_MAX, "type"));
        } else if (key == "group1" || key == "group2") {
            class_.groups[key == "group1" ? 0 : 1] =
                static_cast<uint32_t>(parseInteger(0, UINT32_MAX, key.c_str()));
        } else {
            throw LineError("unknown class field '" + key + "'");
        }
    }
    if (!explicitName) {
        class_.name = p_.internPool(exec::STRING_MODE_TEXT, class_.label);
    }
    // endClass writes references to the cell and the path unconditionally, so both must be given;
    // the other fields have a default or a none form.
    if (!class_.hasCell) {
        throw LineError(".class needs cell=@label naming its class cell");
    }
    if (!class_.hasPath) {
        throw LineError(".class needs path=\"...\"");
    }
    checkLabel(class_.label);
}

// Collects one method or member into class_; no bytes are written until endClass, because the
// record's total size depends on how many lines the block holds.
void Parser::parseClassLine(const std::string& keyword) {
    std::string name = parseName("the name");
    std::string full;
    if (peek().is(TokenType::STRING) && peek().prefix == 0) {
        full = next().text;
    }
    uint32_t shortName = p_.internSymbol(name);
    uint32_t fullName = p_.internSymbol(full);
    // Leaves the record's default kind, 23 for methods and 18 for members, unless kind= overrides
    // it.
    auto kindOption = [&](uint32_t& kind) {
        while (!atEnd()) {
            if (!atOption() || peek().text != "kind") {
                throw LineError("expected kind=N or the end of the line");
            }
            next();
            next();
            kind = static_cast<uint32_t>(parseInteger(0, UINT32_MAX, "kind"));
        }
    };
    if (keyword == "method" || keyword == "groupmethod") {
        ClassSpec::Method m;
        m.shortName = shortName;
        m.fullName = fullName;
        m.line = line_;
        m.text = text_;
        if (peek().isIdent("abstract")) {
            next();
            m.body = ClassSpec::Method::ABSTRACT;
        } else if (peek().is(TokenType::LABEL_REF)) {
            m.body = ClassSpec::Method::JUMP;
            m.label = next().text;
        } else if (peek().isIdent("native") && peek(1).isPunct('[')) {
            std::string form = next().text;
            next();
            // The form name and the '[' are already consumed; the bracket parser reads the parts
            // and leaves the ']' for the check below. Only the resulting 64-bit value is kept, as
            // the stub's key.
            OperandValue key = parseBracketOperand(form);
            expectPunct(']', "to close native[");
            m.body = ClassSpec::Method::NATIVE;
            m.key = key.value;
        } else {
            throw LineError("a method's body is @label, native[class, group, ordinal] or abstract");
        }
        kindOption(m.kind);
        class_.methods[keyword == "method" ? 0 : 1].push_back(std::move(m));
    } else if (keyword == "field" || keyword == "static" || keyword == "inner") {
        ClassSpec::Member m;
        m.shortName = shortName;
        m.fullName = fullName;
        m.line = line_;
        m.text = text_;
        // The cell label is optional for static and inner. Without it hasTarget stays false and
        // the record's cell reference remains zero.
        if (peek().is(TokenType::LABEL_REF)) {
            if (keyword == "field") {
                throw LineError(
                    "an instance variable's cell belongs to each instance; it names no cell");
            }
            m.hasTarget = true;
            m.label = next().text;
        }
        kindOption(m.kind);
        // The index chosen here must agree with the order of memberCodes and memberTitles in
        // endClass.
        class_.members[keyword == "field"    ? 0
                       : keyword == "static" ? 1
                                             : 2]
            .push_back(std::move(m));
    } else {
        throw LineError("unknown class line '" + keyword +
                        "' (method, groupmethod, field, static or inner)");
    }
}

// Turns the collected ClassSpec into a single link item. The size is computed first because the
// header stores it and also measures its references from the record's end, before any of the
// blocks have been written.
void Parser::endClass() {
    ClassSpec& c = class_;
    uint32_t total = exec::CLASS_BLOCKS;
    for (const auto& block : c.methods) {
        total +=
            exec::BLOCK_HEADER_SIZE + exec::BLOCK_RECORD_SIZE * static_cast<uint32_t>(block.size());
    }
    for (const auto& block : c.members) {
        total +=
            exec::BLOCK_HEADER_SIZE + exec::BLOCK_RECORD_SIZE * static_cast<uint32_t>(block.size());
    }

    Item item;
    item.line = c.line;
    item.text = c.text;
    item.labels.push_back({c.label, 0});
    std::vector<uint8_t>& b = item.bytes;
    // Must run before its bytes are appended: the +4 skips the operand kind about to be written.
    // The anchor is the end of the whole record, so a record at 2000 with a total of 600 and a
    // target at 3000 gets 400.
    auto refItem = [&](uint32_t kind, const Ref& ref) {
        addFixup(item.fixups, static_cast<uint32_t>(b.size()) + 4, total, ref, c.line);
        putU32(b, kind);
        putU64(b, 0);
    };
    auto valueItem = [&](uint32_t kind, uint64_t value) {
        putU32(b, kind);
        putU64(b, value);
    };
    auto optionalCode = [&](const std::string& label) {
        if (label.empty()) {
            valueItem(exec::OPERAND_INT, 0);
        } else {
            refItem(exec::OPERAND_DISPLACEMENT, labelRef(label));
        }
    };

    // The header is a 4-byte code, nine 12-byte operands and the 4-byte type code, 116 bytes in
    // all. CLASS_BLOCKS has to match this, so adding or dropping an operand means changing both,
    // or the stored size and the displacements no longer fit the record.
    putU32(b, exec::LINK_CLASS_RECORD);
    refItem(exec::OPERAND_DISPLACEMENT, labelRef(c.cell));
    valueItem(exec::OPERAND_INT, total);
    if (c.hasName) {
        refItem(exec::OPERAND_STRING, poolRef(c.name));
    } else {
        valueItem(exec::OPERAND_STRING, 0);
    }
    optionalCode(c.initialiser);
    optionalCode(c.finaliser);
    // A superclass given by label needs a fix-up to its cell; otherwise the kind and value go in
    // as parsed, and none is written as kind 0, value 0.
    if (c.superclass.hasRef) {
        refItem(c.superclass.kind, c.superclass.ref);
    } else {
        valueItem(c.superclass.kind, c.superclass.value);
    }
    refItem(exec::OPERAND_STRING, poolRef(c.path));
    optionalCode(c.library);
    valueItem(exec::OPERAND_INT, 0);
    putU32(b, c.typeCode);
    item.rows.push_back({0, static_cast<uint32_t>(b.size()), c.text});

    for (int block = 0; block < 2; ++block) {
        uint32_t start = static_cast<uint32_t>(b.size());
        putU32(b, c.groups[block]);
        putU32(b, static_cast<uint32_t>(c.methods[block].size()));
        item.rows.push_back(
            {start, exec::BLOCK_HEADER_SIZE, block == 0 ? "methods" : "group methods"});
        for (const ClassSpec::Method& m : c.methods[block]) {
            uint32_t record = static_cast<uint32_t>(b.size());
            putEntryDescriptor(b, item.fixups, m.kind, m.shortName, m.fullName, p_, m.line);
            switch (m.body) {
                case ClassSpec::Method::JUMP:
                    putU32(b, exec::OP_jump);
                    // Unlike the header's operands, this displacement counts from the end of the
                    // jump inside its own method record, since it is a real instruction. The zero
                    // operand written next is the space the fix-up fills.
                    addFixup(item.fixups, record + exec::METHOD_BODY_OPERAND,
                             record + exec::METHOD_BODY + exec::instructionLength(exec::OP_jump),
                             labelRef(m.label), m.line);
                    valueItem(exec::OPERAND_DISPLACEMENT, 0);
                    break;
                case ClassSpec::Method::NATIVE:
                    putU32(b, exec::OP_nativeStub);
                    // The key is stored directly as the operand's value, with no fix-up, although
                    // the operand kind is that of a displacement.
                    valueItem(exec::OPERAND_DISPLACEMENT, m.key);
                    break;
                case ClassSpec::Method::ABSTRACT:
                    putU32(b, exec::OP_abstractMethod);
                    break;
            }
            // Brings each body form, even the bare opcode of an abstract method, to the fixed
            // record size that the total above was computed from.
            b.resize(record + exec::BLOCK_RECORD_SIZE, 0);
            item.rows.push_back({record, exec::BLOCK_RECORD_SIZE, m.text});
        }
    }
    const uint32_t memberCodes[3] = {exec::MEMBER_BLOCK_FIELDS, exec::MEMBER_BLOCK_STATICS,
                                     exec::MEMBER_BLOCK_CLASSES};
    const char* memberTitles[3] = {"fields", "statics", "inner"};
    for (int block = 0; block < 3; ++block) {
        uint32_t start = static_cast<uint32_t>(b.size());
        putU32(b, memberCodes[block]);
        putU32(b, static_cast<uint32_t>(c.members[block].size()));
        item.rows.push_back({start, exec::BLOCK_HEADER_SIZE, memberTitles[block]});
        for (const ClassSpec::Member& m : c.members[block]) {
            uint32_t record = static_cast<uint32_t>(b.size());
            putEntryDescriptor(b, item.fixups, m.kind, m.shortName, m.fullName, p_, m.line);
            if (m.hasTarget) {
                // The displacement counts from the reference field itself. The resize below
                // supplies the zero bytes that it will later fill, or that remain zero when no
                // cell was named.
                addFixup(item.fixups, record + exec::MEMBER_CELL, record + exec::MEMBER_CELL,
                         labelRef(m.label), m.line);
            }
            b.resize(record + exec::BLOCK_RECORD_SIZE, 0);
            item.rows.push_back({record, exec::BLOCK_RECORD_SIZE, m.text});
        }
    }
    appendItem(LINK, std::move(item));
}

// ---------------------------------------------------------------------------
// .library and .filler

void Parser::beginLibrary() {
    // The library is added before the line is checked, so function lines after a faulty header
    // still have a library to join, and parseLibraryLine can rely on back().
    p_.libraries.emplace_back();
    Library& lib = p_.libraries.back();
    lib.line = line_;
    lib.text = text_;
    block_ = LIBRARY;
    blockLine_ = line_;
    if (peek().is(TokenType::IDENT)) {
        lib.label = next().text;
    }
    if (!peek().is(TokenType::STRING) || peek().prefix != 0) {
        throw LineError("expected .library LABEL \"file name\" startup|lazy");
    }
    lib.name = next().text;
    if (peek().isIdent("startup")) {
        next();
        lib.mode = exec::LIBRARY_MODE_STARTUP;
    } else if (peek().isIdent("lazy")) {
        next();
        lib.mode = exec::LIBRARY_MODE_LAZY;
    } else if (peek().is(TokenType::NUMBER)) {
        lib.mode = static_cast<uint32_t>(parseInteger(0, UINT32_MAX, "the mode"));
    } else {
        throw LineError("expected the library's mode: startup, lazy or a number");
    }
    expectEnd();
    if (!lib.label.empty()) {
        checkLabel(lib.label);
    }
}

// Parses the whole line before registering anything, then appends to the most recently opened
// library.
void Parser::parseLibraryLine(const std::string& keyword) {
    if (keyword != "function") {
        throw LineError("a .library block holds function lines");
    }
    LibraryFunction f;
    f.line = line_;
    f.text = text_;
    bool named = peek().is(TokenType::IDENT);
    std::string symbol = parseName("the exported symbol");
    std::string signature;
    if (peek().is(TokenType::STRING) && peek().prefix == 0) {
        signature = next().text;
    }
    f.foreign = parseForeignOptions();
    expectEnd();
    if (named) {
        checkLabel(symbol);
        f.label = symbol;
        // The label names the function's foreign-call instruction, so it counts as a code label,
        // like a method entry in a table.
        codeLabels_.insert(symbol);
    }
    f.symbol = p_.internSymbol(symbol);
    f.signature = p_.internSymbol(signature);
    p_.libraries.back().functions.push_back(std::move(f));
}

// Reads options in any order up to the end of the line; .constants foreign entries and library
// functions share it. Fields not given stay zero or empty.
ForeignSignature Parser::parseForeignOptions() {
    ForeignSignature s;
    bool hasCount = false;
    while (!atEnd()) {
        if (!atOption()) {
            throw LineError("expected ret=, params=, conv= or args=");
        }
        std::string key = next().text;
        next();
        if (key == "ret") {
            s.returnCode = static_cast<uint8_t>(parseInteger(0, 255, "ret"));
        } else if (key == "conv") {
            s.convention = static_cast<uint8_t>(parseInteger(0, 255, "conv"));
        } else if (key == "args") {
            s.argumentCount = static_cast<uint8_t>(parseInteger(0, 255, "args"));
            hasCount = true;
        } else if (key == "params") {
            s.parameters = parseIntegerList(0, 255, "a parameter code");
            // The codes must fit behind the three descriptor bytes in the fixed-size body, where
            // foreignCallBody would drop the excess without an error.
            if (s.parameters.size() > exec::FUNCTION_MAX_PARAMETERS) {
                throw LineError("at most " + std::to_string(exec::FUNCTION_MAX_PARAMETERS) +
                                " parameter codes fit a function record");
            }
        } else {
            throw LineError("unknown field '" + key + "' (ret, params, conv or args)");
        }
    }
    // The count follows the parameter list unless args= was written, wherever it stands on the
    // line: two codes alone give 2, while args=3 with the same two codes gives 3.
    if (!hasCount) {
        s.argumentCount = static_cast<uint8_t>(s.parameters.size());
    }
    return s;
}

// The item is built only after the tag is accepted, and consists of the 4-byte tag followed by
// zeros up to FILLER_SIZE.
void Parser::addFiller() {
    int64_t tag = parseInteger(0, UINT32_MAX, "the filler's tag");
    expectEnd();
    if (tag != exec::LINK_FILLER_20 && tag != exec::LINK_FILLER_25 && tag != exec::LINK_FILLER_26) {
        throw LineError("a filler's tag is 20, 25 or 26");
    }
    Item item;
    item.line = line_;
    item.text = text_;
    putU32(item.bytes, static_cast<uint32_t>(tag));
    item.bytes.resize(exec::FILLER_SIZE, 0);
    appendItem(LINK, std::move(item));
}

}  // namespace tmvasm
