/*
 * Writes a mounted tree as a complete page. Both page_document and html_document start from the
 * same head, which carries the content security policy; the first leaves the body empty, the
 * second fills it by walking the children of the root's body node. Text and attribute values go
 * through escape_into on their way out. The current value of a form control is written too, in the
 * form its tag needs.
 */
#include <string>

#include "desktop/ui_framework/root.hpp"

namespace desktop::ui_framework {

namespace {

// Looks at each input character once, so the & of an entity just written is not escaped again.
// Quotes matter only inside an attribute: a"<b becomes a&quot;&lt;b there and a"&lt;b as text.
void escape_into(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}

void write_attr(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    escape_into(out, value, true);
    out += '"';
}

// `select` is the nearest select above this node, or null; it is handed down so that an option can
// tell whether it is the chosen one.
void write_node(std::string& out, const MountedNode& node, const MountedNode* select) {
    switch (node.kind) {
        case Node::Kind::Text:
            escape_into(out, node.content, false);
            return;
        case Node::Kind::StyleSheet:
            // Trusted: a constant of the program that holds no '<'.
            out += "<style>";
            out += node.content;
            out += "</style>";
            return;
        case Node::Kind::Element:
            break;
    }
    const std::string_view tag = tag_name(node.tag);
    out += '<';
    out += tag;
    for (const auto& [name, value] : node.attrs) {
        write_attr(out, attr_name(name), value);
    }
    if (!node.props.empty()) {
        // Properties are joined first and escaped as one value: --w with 3px and --h with 2px give
        // --w:3px;--h:2px; in a single style attribute.
        std::string style;
        for (const auto& [name, value] : node.props) {
            style += name + ":" + value + ";";
        }
        write_attr(out, "style", style);
    }
    if (node.tag == Tag::Input && node.dom_value) {
        write_attr(out, "value", *node.dom_value);
    }
    // HTML has no value attribute on a select, so its value shows as a mark on the option: with a
    // value of b, the option whose value is b gets it.
    if (node.tag == Tag::Option && select != nullptr && select->dom_value &&
        node.attr(Attr::Value) == std::string_view(*select->dom_value)) {
        write_attr(out, "selected", "selected");
    }
    if (node.tag == Tag::Input) {
        out += "/>";
        return;
    }
    out += '>';
    // A textarea's value is its text content, so a known value takes the place of the children;
    // writing both would show the text twice.
    if (node.tag == Tag::Textarea && node.dom_value) {
        escape_into(out, *node.dom_value, false);
    } else {
        for (const auto& child : node.children) {
            write_node(out, *child, node.tag == Tag::Select ? &node : select);
        }
    }
    out += "</";
    out += tag;
    out += '>';
}

// Markup that reads the same as HTML and as XHTML: an XML parser builds the tree exactly as
// mounted, where the HTML parser would move some nesting (a button inside a button) apart.
std::string document_head(std::string_view title) {
    std::string out = "<!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"zh-CN\"><head>"
                      "<meta charset=\"utf-8\"/>";
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    escape_into(out, content_security_policy(), true);
    out += "\"/><meta name=\"viewport\" content=\"width=device-width\"/><title>";
    escape_into(out, title, false);
    out += "</title></head>";
    return out;
}

}  // namespace

std::string_view content_security_policy() noexcept {
    // No script of the page's own, no network of any kind; the runtime is a user script.
    return "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";
}

std::string page_document(std::string_view title) { return document_head(title) + "<body></body></html>"; }

std::string Root::html_document() const {
    std::string out = document_head("Tarvo");
    out += "<body>";
    // The body node itself is not written, as the literal tags around the loop stand for it.
    for (const auto& child : body_.children) {
        write_node(out, *child, nullptr);
    }
    out += "</body></html>";
    return out;
}

}  // namespace desktop::ui_framework
