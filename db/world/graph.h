// Graph terms: their text forms, the typed values of the quad store, and conversions between
// world quads (four texts), quad-store quads (four typed values) and stored Quad records.
//
// Text forms: an object key k is the IRI "<k>"; the empty text is no term. Strings are written
// between double quotes with \\, \", \n, \r and \t escapes, typed strings as "v"^^<type>,
// language strings as "v"@lang, blank nodes as _:name. Parsing undoes the escapes, so every value
// survives a write and a parse unchanged.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db/block/quad/quad.pb.h"
#include "db/world/world.h"

namespace db::world {

// The predicates of the type and parent quads, and the key prefix of type nodes.
inline constexpr std::string_view kTypePredicate = "<type>";
inline constexpr std::string_view kParentPredicate = "<parent>";
inline constexpr std::string_view kTypesPrefix = "types/";

enum class GraphValueKind : uint8_t { kIRI, kBlank, kString, kTypedString, kLangString };

struct GraphValue {
  GraphValueKind kind = GraphValueKind::kString;
  // The IRI, the blank node's name or the string's characters.
  std::string value;
  // The type IRI of a typed string, the language of a language string.
  std::string extra;
  friend bool operator==(const GraphValue&, const GraphValue&) = default;

  static GraphValue IRI(std::string v) { return {GraphValueKind::kIRI, std::move(v), {}}; }
  static GraphValue String(std::string v) { return {GraphValueKind::kString, std::move(v), {}}; }
};

using OptValue = std::optional<GraphValue>;

// The value of a text term; none for the empty text.
OptValue ParseGraphValue(std::string_view text);
// The text form; the empty text for none.
std::string GraphValueText(const OptValue& v);
// The text form re-derived from a parse; the empty text stays empty.
std::string CanonicalGraphValue(std::string_view text);

// The characters between a leading "<" and a trailing ">"; "<>" gives the empty key. Anything
// else fails with ErrNotObjectIRI.
Result<std::string> GraphValueToKey(std::string_view text);
// The IRI text of an object key; the empty text for the empty key.
std::string KeyToGraphValue(std::string_view key);

const Error& ErrNotObjectIRI();        // "quad value must be valid object IRIs"
const Error& ErrQuadNil();             // "quad cannot be nil"
const Error& ErrQuadSubjectEmpty();    // "quad subject cannot be empty"
const Error& ErrQuadPredicateEmpty();  // "quad predicate cannot be empty"
const Error& ErrQuadObjectEmpty();     // "quad object cannot be empty"
const Error& ErrQuadSubjectIRI();      // "quad subject must be an iri"
const Error& ErrQuadObjectIRI();       // "quad object must be an iri"

// A quad-store quad: subject, predicate, object, label.
struct CayleyQuad {
  std::array<OptValue, 4> v;
  const OptValue& subject() const { return v[0]; }
  const OptValue& predicate() const { return v[1]; }
  const OptValue& object() const { return v[2]; }
  const OptValue& label() const { return v[3]; }
};

struct ConvertedQuad {
  CayleyQuad quad;
  Error err;
};
// Parses the four texts; with validate, empty terms and a subject or object that is not an IRI
// are refused (in that order). The values come back also with the error.
ConvertedQuad GraphQuadToCayleyQuad(const GraphQuad* q, bool validate);
GraphQuad CayleyQuadToGraphQuad(const CayleyQuad& q);
// The stored record: the four texts as they are.
GraphQuad GraphQuadToQuad(const GraphQuad& q);
// Subject, predicate and object compared through their text forms; labels are not compared.
bool QuadEqual(const CayleyQuad& a, const CayleyQuad& b);

}  // namespace db::world
