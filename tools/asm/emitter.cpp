// Layout of a parsed program: every item gets its image offset, the string pool
// and the sections are generated, the fix-ups are filled and the header written.

#include <algorithm>
#include <cstdio>
#include <map>

#include "exec/image_format.h"
#include "exec/instruction.h"
#include "tools/asm/parser.h"

namespace tmvasm {
namespace {

constexpr size_t LISTING_BYTES_PER_LINE = 16;

// Records that the field at `at`, counted from the item's first byte, must be filled once label
// addresses are known. The anchor is not set here, which suits the callers: they use CODE_OFFSET
// and ABSOLUTE, and only DISPLACEMENT reads the anchor.
void addFixup(Item& item, uint32_t at, FixMode mode, Ref::Type type, const std::string& label,
              int line) {
    Fixup f;
    f.at = at;
    f.mode = mode;
    f.ref.type = type;
    f.ref.label = label;
    f.line = line;
    item.fixups.push_back(f);
}

// Gives the item-relative position of the next byte to be appended. Rows, labels and fix-ups are
// all stored in these units, and emitImage adds the item's image offset later.
uint32_t here(const Item& item) {
    return static_cast<uint32_t>(item.bytes.size());
}

// Appends the text and a closing zero but no length. Callers that write a length in front count
// the zero themselves, so "main" is announced as 5.
void putText(std::vector<uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        // The limit counts the opening quote and is tested before each character. Sixty plain
        // letters therefore give 40 letters and then the dots, while a string of exactly 40 ends
        // the loop first and stays whole. An escape is never cut in half, so the text can run
        // slightly past the limit.
        if (out.size() > 40) {
            out += "...";
            break;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// ConstantTable: the padding follows from where the table starts.
void finalizeTable(Item& item, uint64_t offset, const Program& p) {
    // A negative pad means the source gave none, so it is computed from the table's image offset.
    // This is why the table can't be built before its place is known. The bytes are rebuilt from
    // empty, but rows, labels and fix-ups are appended, so this must run once per item.
    uint32_t pad = item.pad >= 0 ? static_cast<uint32_t>(item.pad) : exec::tablePadFor(offset);
    std::vector<uint8_t>& b = item.bytes;
    b.clear();
    putU32(b, exec::LINK_CONSTANT_TABLE);
    b.push_back(static_cast<uint8_t>(pad));
    // The zero fill is the pad plus three bytes that are present even when the pad is 0; the entry
    // count follows it directly.
    b.resize(b.size() + pad + 3, 0);
    putU32(b, static_cast<uint32_t>(item.entries.size()));
    item.rows.push_back({0, here(item), item.text});
    for (const TableEntry& e : item.entries) {
        uint32_t start = here(item);
        putEntryDescriptor(b, item.fixups, e.kind, e.shortName, e.fullName, p, e.line);
        uint32_t body = here(item);
        b.insert(b.end(), e.body.begin(), e.body.end());
        // An entry's fix-ups were recorded relative to its own body. Both the field and its anchor
        // move by the body's start: with a body at 50, a field at 8 anchored at 16 becomes 58 and
        // 66.
        for (Fixup f : e.fixups) {
            f.at += body;
            f.anchor += body;
            item.fixups.push_back(f);
        }
        item.labels.push_back({e.label, body});
        item.rows.push_back({start, here(item) - start, e.text});
    }
}

// Switch: the cases sorted by key, each measured from its own end.
void finalizeSwitch(Item& item, std::vector<Diagnostic>& errors) {
    // Sorting puts equal keys next to each other, so comparing neighbours finds every duplicate.
    // Because the sort is stable, the error lands on the later case in the source, and a key given
    // three times is reported twice.
    std::stable_sort(item.cases.begin(), item.cases.end(),
                     [](const SwitchCase& a, const SwitchCase& b) { return a.key < b.key; });
    for (size_t i = 1; i < item.cases.size(); ++i) {
        if (item.cases[i].key == item.cases[i - 1].key) {
            errors.push_back({item.cases[i].line,
                              "case " + std::to_string(item.cases[i].key) + " is given twice"});
        }
    }
    // The instruction's bytes already exist at this point; only its count operand is filled in,
    // and the cases are appended behind it. Running this twice on one item would append them
    // again.
    patchU64(item.bytes, exec::operandValueOffset(1), item.cases.size());
    item.rows.push_back({0, here(item), item.text});
    for (const SwitchCase& c : item.cases) {
        uint32_t start = here(item);
        putU32(item.bytes, 0);
        putU32(item.bytes, exec::OPERAND_LONG);
        putU64(item.bytes, static_cast<uint64_t>(c.key));
        putU32(item.bytes, exec::OPERAND_DISPLACEMENT);
        Fixup f;
        f.at = here(item);
        // The anchor is the end of this case, not of the whole switch, so each displacement has
        // its own base. The fields written here take 4+4+8+4+8 = 28 bytes: a case starting at 100
        // has its displacement field at 120 and its anchor at 128.
        f.anchor = start + exec::SWITCH_CASE_SIZE;
        f.ref.label = c.label;
        f.line = c.line;
        item.fixups.push_back(f);
        putU64(item.bytes, 0);
        item.rows.push_back({start, exec::SWITCH_CASE_SIZE, c.text});
    }
}

Item buildPoolRecord(const PoolString& s) {
    Item item;
    putU32(item.bytes, exec::STRING_RECORD_TAG);
    putU64(item.bytes, 0);
    putU32(item.bytes, 0);
    item.bytes.push_back(s.mode);
    // Zero-fills from the mode byte up to the length field, so the length written next lands at
    // its fixed place.
    item.bytes.resize(exec::STRING_RECORD_LENGTH, 0);
    putU64(item.bytes, s.bytes.size());
    item.bytes.insert(item.bytes.end(), s.bytes.begin(), s.bytes.end());
    if (s.mode == exec::STRING_MODE_TEXT) {
        // The closing zero is added for text only and is not part of the stored length: "abc" has
        // length 3 but takes four bytes.
        item.bytes.push_back(0);
        item.text = "string " + quoted(s.bytes);
    } else {
        item.text = "bytes " + quoted(s.bytes);
    }
    return item;
}

Item buildImports(const Program& p) {
    Item item;
    item.text = "section 156 (native imports)";
    putU32(item.bytes, exec::SECTION_NATIVE_IMPORTS);
    putU32(item.bytes, static_cast<uint32_t>(p.libraries.size()));
    item.rows.push_back({0, here(item), item.text});
    for (const Library& lib : p.libraries) {
        uint32_t start = here(item);
        if (!lib.label.empty()) {
            item.labels.push_back({lib.label, start});
        }
        // Holds the place of the block's size, which is known only after the functions are
        // written. The patch at the end of the loop body counts from this field, so the size
        // includes the field itself.
        putU64(item.bytes, 0);
        putU32(item.bytes, static_cast<uint32_t>(lib.name.size()));
        item.bytes.insert(item.bytes.end(), lib.name.begin(), lib.name.end());
        putU32(item.bytes, lib.mode);
        putU32(item.bytes, static_cast<uint32_t>(lib.functions.size()));
        item.rows.push_back({start, here(item) - start, lib.text});
        for (const LibraryFunction& f : lib.functions) {
            uint32_t record = here(item);
            putEntryDescriptor(item.bytes, item.fixups, exec::ENTRY_METHOD, f.symbol, f.signature,
                               p, f.line);
            std::vector<uint8_t> body = foreignCallBody(f.foreign);
            item.bytes.insert(item.bytes.end(), body.begin(), body.end());
            if (!f.label.empty()) {
                // A function's label points at the call part inside its record, not at the
                // record's start, whereas a library's label marks the start of its block.
                item.labels.push_back({f.label, record + exec::FUNCTION_CALL});
            }
            item.rows.push_back({record, exec::FUNCTION_RECORD_SIZE, f.text});
        }
        patchU64(item.bytes, start, here(item) - start);
    }
    return item;
}

// Returns the section and fills `offsets` with one section-relative position per name, in the
// order of p.symbols, so that a symbol index can look it up. The positions become image offsets
// only when emitImage adds the section's start. The tag and size take 12 bytes, so the first name
// is at 12 and, if it is "ab", the second is at 15.
Item buildSymbols(const Program& p, std::vector<uint64_t>& offsets) {
    Item item;
    item.text = "section 163 (symbol names)";
    putU32(item.bytes, exec::SECTION_SYMBOL_NAMES);
    putU64(item.bytes, 0);
    item.rows.push_back({0, here(item), item.text});
    for (const std::string& name : p.symbols) {
        offsets.push_back(here(item));
        uint32_t start = here(item);
        putText(item.bytes, name);
        item.rows.push_back({start, here(item) - start, quoted(name)});
    }
    patchU64(item.bytes, exec::SYMBOLS_SIZE, item.bytes.size());
    return item;
}

Item buildDebug(const Program& p) {
    Item item;
    item.text = "section 162 (debug information)";
    // The lined items are gathered first because their number is written ahead of the records. The
    // pointers refer to items in the program's own regions, so those vectors must not change while
    // this runs.
    std::vector<const Item*> lined;
    for (Region r : {STARTUP, CODE}) {
        for (const Item& i : p.regions[r]) {
            if (i.hasLine) {
                lined.push_back(&i);
            }
        }
    }
    // The order of these counts is the order in which the four groups of records are written
    // below: files, lines, entries, methods.
    uint64_t counts[4] = {p.files.size(), lined.size(), p.entryLabels.size(), p.methods.size()};
    putU32(item.bytes, exec::SECTION_DEBUG);
    for (uint64_t count : counts) {
        putU32(item.bytes, 0);
        putU64(item.bytes, count);
    }
    item.rows.push_back({0, here(item), item.text});
    for (const std::string& file : p.files) {
        uint32_t start = here(item);
        putU32(item.bytes, static_cast<uint32_t>(file.size() + 1));
        putText(item.bytes, file);
        item.rows.push_back({start, here(item) - start, "file " + quoted(file)});
    }
    for (const Item* i : lined) {
        uint32_t start = here(item);
        addFixup(item, start, FixMode::CODE_OFFSET, Ref::LABEL, i->lineLabel, i->line);
        putU64(item.bytes, 0);
        putU64(item.bytes, i->lineWord);
        // An item outside any method gets a fixed marker instead of a fix-up. The two label fields
        // of a record use different bases: the item's position is relative to the code base, the
        // method's is an image offset.
        if (i->methodLabel.empty()) {
            putU64(item.bytes, exec::LINE_OUTSIDE_METHOD);
        } else {
            addFixup(item, here(item), FixMode::ABSOLUTE, Ref::LABEL, i->methodLabel, i->line);
            putU64(item.bytes, 0);
        }
        item.rows.push_back({start, exec::LINE_RECORD_SIZE,
                             "line " + std::to_string(exec::lineInfoLine(i->lineWord)) + ":" +
                                 std::to_string(exec::lineInfoColumn(i->lineWord)) + " of " +
                                 i->text});
    }
    // entryLabels and entryNames are read with the same index, so they must stay parallel.
    for (size_t e = 0; e < p.entryLabels.size(); ++e) {
        uint32_t start = here(item);
        addFixup(item, start, FixMode::CODE_OFFSET, Ref::LABEL, p.entryLabels[e], 0);
        putU64(item.bytes, 0);
        putU32(item.bytes, static_cast<uint32_t>(p.entryNames[e].size() + 1));
        putText(item.bytes, p.entryNames[e]);
        item.rows.push_back({start, here(item) - start, "global " + quoted(p.entryNames[e])});
    }
    for (const MethodDebug& m : p.methods) {
        uint32_t start = here(item);
        addFixup(item, start, FixMode::ABSOLUTE, Ref::LABEL, m.label, 0);
        putU64(item.bytes, 0);
        putU32(item.bytes, 0);
        putU32(item.bytes, static_cast<uint32_t>(m.name.size() + 1));
        putText(item.bytes, m.name);
        putU32(item.bytes, 0);
        putU32(item.bytes, static_cast<uint32_t>(m.locals.size()));
        for (const std::string& local : m.locals) {
            putU32(item.bytes, static_cast<uint32_t>(local.size() + 1));
            putText(item.bytes, local);
        }
        // The record's size sits behind the 8-byte method offset and is patched once the locals
        // are written. It covers the record from its very start, including that offset and the
        // size field.
        patchU32(item.bytes, start + 8, here(item) - start);
        item.rows.push_back({start, here(item) - start, "method " + quoted(m.name)});
    }
    return item;
}

void writeHeader(std::vector<uint8_t>& image, const HeaderFields& h, uint64_t icon,
                 const uint64_t (&offsets)[5]) {
    std::vector<uint8_t> b;
    putU32(b, h.magic);
    putU32(b, h.format);
    putU64(b, h.version);
    putU32(b, h.word16);
    putU32(b, h.word20);
    putU32(b, h.word24);
    putU64(b, h.word28);
    putU64(b, h.timestamp);
    // The resizes pad with zeros up to fixed field positions, so the icon and the five offsets
    // land where the format puts them. They rely on the fields before them being no longer than
    // that position, as a resize to a smaller size would cut them off.
    b.resize(exec::HEADER_APP_ICON, 0);
    putU64(b, icon);
    b.resize(exec::HEADER_CODE_START, 0);
    for (uint64_t offset : offsets) {
        putU64(b, offset);
    }
    std::copy(b.begin(), b.end(), image.begin());
}

void listRow(std::string& out, const std::vector<uint8_t>& image, uint64_t offset, uint32_t size,
             const std::string& text) {
    char head[40];
    uint32_t done = 0;
    // The body runs at least once, so a row of size 0 still prints its offset and text. A row of
    // 20 bytes takes two lines, 16 and 4, with the text on the first only.
    do {
        uint64_t at = offset + done;
        // Offsets below the code base, such as the header's, have no pc, so dashes keep the
        // columns aligned.
        if (at >= exec::IMAGE_CODE_BASE) {
            std::snprintf(head, sizeof head, "%08llx  %08llx  ",
                          static_cast<unsigned long long>(at),
                          static_cast<unsigned long long>(at - exec::IMAGE_CODE_BASE));
        } else {
            std::snprintf(head, sizeof head, "%08llx  --------  ",
                          static_cast<unsigned long long>(at));
        }
        out += head;
        std::string bytes;
        uint32_t n = std::min<uint32_t>(size - done, LISTING_BYTES_PER_LINE);
        for (uint32_t i = 0; i < n; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", image[at + i]);
            bytes += hex;
        }
        if (done == 0 && !text.empty()) {
            bytes.resize(LISTING_BYTES_PER_LINE * 3, ' ');
            bytes += " " + text;
        }
        while (!bytes.empty() && bytes.back() == ' ') {
            bytes.pop_back();
        }
        out += bytes + "\n";
        done += n;
    } while (done < size);
}

}  // namespace

// Sizes are settled first, then addresses, then fix-ups. Generated items are built before anything
// is placed, placing fixes each offset, and only then can labels be resolved, which lets code
// refer forwards. The program is consumed: tail items are moved out, and tables and switches are
// completed in place.
void emitImage(Program& p, const Options& options, Assembly& out) {
    std::vector<Diagnostic>& errors = out.errors;

    std::vector<Item> pool;
    for (const PoolString& s : p.pool) {
        pool.push_back(buildPoolRecord(s));
    }
    std::vector<uint64_t> symbolOffsets;
    std::vector<Item> sections;
    if (!p.libraries.empty()) {
        sections.push_back(buildImports(p));
    }
    // The symbol section's index depends on whether imports come before it: 0 without libraries, 1
    // with them. It is remembered so its start can be caught during placement.
    size_t symbolSection = sections.size();
    sections.push_back(buildSymbols(p, symbolOffsets));
    sections.push_back(buildDebug(p));
    for (Item& item : p.regions[TAIL]) {
        sections.push_back(std::move(item));
    }

    struct Placed {
        Item* item;
        uint64_t offset;
    };
    // Placed items are held by pointer, so the pool, sections and region vectors must not grow or
    // move from here on.
    std::vector<Placed> placed;
    uint64_t offset = exec::IMAGE_HEADER_SIZE;
    auto place = [&](Item& item) {
        // Tables and switches get their final bytes here, before the size is added to the offset;
        // otherwise whatever follows would overlap them.
        if (item.kind == Item::TABLE) {
            finalizeTable(item, offset, p);
        } else if (item.kind == Item::SWITCH) {
            finalizeSwitch(item, errors);
        }
        placed.push_back({&item, offset});
        offset += item.bytes.size();
    };
    // These are the starts of code, link data, string pool, trailing sections and symbol names, in
    // header order. The startup region needs no entry, as it begins right after the header.
    uint64_t starts[5] = {};
    for (Item& item : p.regions[STARTUP]) {
        place(item);
    }
    starts[0] = offset;
    for (Item& item : p.regions[CODE]) {
        place(item);
    }
    starts[1] = offset;
    for (Item& item : p.regions[LINK]) {
        place(item);
    }
    starts[2] = offset;
    std::vector<uint64_t> poolOffsets;
    for (Item& item : pool) {
        poolOffsets.push_back(offset);
        place(item);
    }
    starts[3] = offset;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i == symbolSection) {
            starts[4] = offset;
        }
        place(sections[i]);
    }
    for (uint64_t& o : symbolOffsets) {
        o += starts[4];
    }

    // Built after all placing, since tables add their entry labels only when they are finalized.
    std::map<std::string, uint64_t> labels;
    for (const Placed& pl : placed) {
        for (const auto& [name, at] : pl.item->labels) {
            labels[name] = pl.offset + at;
        }
    }

    std::vector<uint8_t> image(offset, 0);
    writeHeader(image, p.header, p.header.hasIcon ? poolOffsets[p.header.icon] : 0, starts);
    for (const Placed& pl : placed) {
        std::copy(pl.item->bytes.begin(), pl.item->bytes.end(), image.begin() + pl.offset);
        for (const Fixup& f : pl.item->fixups) {
            uint64_t target = 0;
            switch (f.ref.type) {
                case Ref::LABEL: {
                    auto it = labels.find(f.ref.label);
                    if (it == labels.end()) {
                        errors.push_back({f.line, "undefined label '" + f.ref.label + "'"});
                        // Continues with the next fix-up rather than stopping, so one run reports
                        // every undefined label.
                        continue;
                    }
                    target = it->second;
                    break;
                }
                case Ref::POOL:
                    target = poolOffsets[f.ref.index];
                    break;
                case Ref::SYMBOL:
                    target = symbolOffsets[f.ref.index];
                    break;
            }
            uint64_t value = target;
            if (f.mode == FixMode::DISPLACEMENT) {
                // The subtraction is unsigned and wraps, which gives the two's complement form of
                // a backward distance. With the item at 1000, anchor 24 and target 900, the stored
                // value is -124; a target of 1100 gives 76.
                value = target - (pl.offset + f.anchor);
            } else if (f.mode == FixMode::CODE_OFFSET) {
                value = target - exec::IMAGE_CODE_BASE;
            }
            patchU64(image, pl.offset + f.at, value);
        }
    }
    // Duplicate cases and undefined labels both end up here, and the output image and listing are
    // left unfilled.
    if (!errors.empty()) {
        return;
    }
    if (options.listing) {
        std::string& listing = out.listing;
        listing = "offset    pc        bytes\n";
        listRow(listing, image, 0, exec::IMAGE_HEADER_SIZE, "header");
        for (const Placed& pl : placed) {
            const Item& item = *pl.item;
            // Items without rows of their own are listed as one block under their source text; the
            // others are split at the row offsets recorded while they were built.
            if (item.rows.empty()) {
                listRow(listing, image, pl.offset, static_cast<uint32_t>(item.bytes.size()),
                        item.text);
            }
            for (const Row& row : item.rows) {
                listRow(listing, image, pl.offset + row.offset, row.size, row.text);
            }
        }
    }
    out.image = std::move(image);
}

}  // namespace tmvasm
