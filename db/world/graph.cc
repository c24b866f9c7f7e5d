#include "db/world/graph.h"

#include <fmt/format.h>

namespace db::world {

namespace errors = base::errors;

#define OST_GRAPH_SENTINEL(fn, text)          \
  const Error& fn() {                         \
    static const Error e = errors::New(text); \
    return e;                                 \
  }
OST_GRAPH_SENTINEL(ErrNotObjectIRI, "quad value must be valid object IRIs")
OST_GRAPH_SENTINEL(ErrQuadNil, "quad cannot be nil")
OST_GRAPH_SENTINEL(ErrQuadSubjectEmpty, "quad subject cannot be empty")
OST_GRAPH_SENTINEL(ErrQuadPredicateEmpty, "quad predicate cannot be empty")
OST_GRAPH_SENTINEL(ErrQuadObjectEmpty, "quad object cannot be empty")
OST_GRAPH_SENTINEL(ErrQuadSubjectIRI, "quad subject must be an iri")
OST_GRAPH_SENTINEL(ErrQuadObjectIRI, "quad object must be an iri")
#undef OST_GRAPH_SENTINEL

namespace {

// Undoes the escapes of a quoted text; an unknown escape keeps its backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c != '\\' || i + 1 == s.size()) {
      out.push_back(c);
      continue;
    }
    switch (s[i + 1]) {
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        out.push_back('\\');
        out.push_back(s[i + 1]);
        break;
    }
    i++;
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

// The position of the first double quote after position 0 that no backslash escapes; npos when
// there is none.
size_t ClosingQuote(std::string_view s) {
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

OptValue ParseGraphValue(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    return GraphValue::String(Unescape(t.substr(1, t.size() - 2)));
  }
  if (t.size() > 2) {
    if (t.front() == '<' && t.back() == '>')
      return GraphValue::IRI(std::string(t.substr(1, t.size() - 2)));
    if (t.starts_with("_:"))
      return GraphValue{GraphValueKind::kBlank, std::string(t.substr(2)), {}};
    if (t.front() == '"') {
      const size_t q = ClosingQuote(t);
      if (q != std::string_view::npos) {
        std::string_view rest = t.substr(q + 1);
        if (t.back() == '>' && rest.starts_with("^^<")) {
          return GraphValue{GraphValueKind::kTypedString, Unescape(t.substr(1, q - 1)),
                            std::string(rest.substr(3, rest.size() - 4))};
        }
        if (rest.starts_with("@")) {
          return GraphValue{GraphValueKind::kLangString, Unescape(t.substr(1, q - 1)),
                            std::string(rest.substr(1))};
        }
      }
    }
  }
  return GraphValue::String(std::string(t));
}

std::string GraphValueText(const OptValue& v) {
  if (!v) return {};
  std::string out;
  switch (v->kind) {
    case GraphValueKind::kIRI:
      out = "<" + v->value + ">";
      break;
    case GraphValueKind::kBlank:
      out = "_:" + v->value;
      break;
    case GraphValueKind::kString:
      AppendQuoted(out, v->value);
      break;
    case GraphValueKind::kTypedString:
      AppendQuoted(out, v->value);
      out += "^^<" + v->extra + ">";
      break;
    case GraphValueKind::kLangString:
      AppendQuoted(out, v->value);
      out += "@" + v->extra;
      break;
  }
  return out;
}

std::string CanonicalGraphValue(std::string_view text) {
  if (text.empty()) return {};
  return GraphValueText(ParseGraphValue(text));
}

Result<std::string> GraphValueToKey(std::string_view t) {
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return errors::Fail(ErrNotObjectIRI());
  return std::string(t.substr(1, t.size() - 2));
}

std::string KeyToGraphValue(std::string_view key) {
  if (key.empty()) return {};
  return "<" + std::string(key) + ">";
}

ConvertedQuad GraphQuadToCayleyQuad(const GraphQuad* q, bool validate) {
  ConvertedQuad out;
  if (!q) {
    out.err = ErrQuadNil();
    return out;
  }
  if (validate) {
    if (q->subject.empty())
      out.err = ErrQuadSubjectEmpty();
    else if (q->predicate.empty())
      out.err = ErrQuadPredicateEmpty();
    else if (q->obj.empty())
      out.err = ErrQuadObjectEmpty();
  }
  out.quad.v = {ParseGraphValue(q->subject), ParseGraphValue(q->predicate), ParseGraphValue(q->obj),
                ParseGraphValue(q->label)};
  if (validate && !out.err) {
    const auto& v = out.quad.v;
    if (!v[0])
      out.err = ErrQuadSubjectEmpty();
    else if (!v[1])
      out.err = ErrQuadPredicateEmpty();
    else if (!v[2])
      out.err = ErrQuadObjectEmpty();
    else if (v[0]->kind != GraphValueKind::kIRI)
      out.err = ErrQuadSubjectIRI();
    else if (v[2]->kind != GraphValueKind::kIRI)
      out.err = ErrQuadObjectIRI();
  }
  return out;
}

GraphQuad CayleyQuadToGraphQuad(const CayleyQuad& q) {
  GraphQuad out;
  out.subject = GraphValueText(q.v[0]);
  out.predicate = GraphValueText(q.v[1]);
  out.obj = GraphValueText(q.v[2]);
  out.label = GraphValueText(q.v[3]);
  return out;
}

GraphQuad GraphQuadToQuad(const GraphQuad& q) {
  GraphQuad out;
  out.subject = q.subject;
  out.predicate = q.predicate;
  out.obj = q.obj;
  out.label = q.label;
  return out;
}

namespace {
std::string TermOrNil(const OptValue& v) { return v ? GraphValueText(v) : "<nil>"; }
}  // namespace

bool QuadEqual(const CayleyQuad& a, const CayleyQuad& b) {
  auto f = [](const CayleyQuad& q) {
    return fmt::format("{} -- {} -> {}", TermOrNil(q.v[0]), TermOrNil(q.v[1]), TermOrNil(q.v[2]));
  };
  return f(a) == f(b);
}

}  // namespace db::world
