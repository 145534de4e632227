// Page runtime: applies the host's patches to the DOM and reports events back.
// Texts only ever reach the DOM as text nodes, attribute values or properties.
(function () {
  'use strict';
  if (window.__zev) { return; }

  var nodes = new Map();
  var KINDS = ['click', 'mousedown', 'input', 'change'];

  function post(message) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.zev) { handlers.zev.postMessage(JSON.stringify(message)); }
  }

  function get(id) { return id === 0 ? document.body : nodes.get(id); }

  function forget(node) {
    if (node.__zid !== undefined) { nodes.delete(node.__zid); }
    for (var child = node.firstChild; child; child = child.nextSibling) { forget(child); }
  }

  function setValue(el, value) {
    // Only when it differs: setting it moves the caret to the end.
    if (el.value !== value) { el.value = value; }
  }

  function apply(ops) {
    var created = [];
    for (var i = 0; i < ops.length; i++) {
      var op = ops[i];
      var node = op.op === 'create' || op.op === 'text' ? null : get(op.id);
      switch (op.op) {
        case 'create': {
          var el = document.createElement(op.tag);
          el.__zid = op.id;
          el.__zev = op.events || {};
          var attrs = op.attrs || {};
          for (var name in attrs) { el.setAttribute(name, attrs[name]); }
          var props = op.props || {};
          for (var prop in props) { el.style.setProperty(prop, props[prop]); }
          if (op.css !== undefined) { el.textContent = op.css; }
          if (op.value !== undefined) { el.__zvalue = op.value; }
          nodes.set(op.id, el);
          created.push(el);
          break;
        }
        case 'text': {
          var text = document.createTextNode(op.text);
          text.__zid = op.id;
          nodes.set(op.id, text);
          break;
        }
        case 'insert': {
          var parent = get(op.parent);
          var before = op.before === null ? null : get(op.before);
          if (parent && node) { parent.insertBefore(node, before || null); }
          break;
        }
        case 'remove':
          if (node) { node.remove(); forget(node); }
          break;
        case 'attr':
          if (node) {
            if (op.value === null) { node.removeAttribute(op.name); } else { node.setAttribute(op.name, op.value); }
          }
          break;
        case 'set_text':
          if (node) { node.data = op.text; }
          break;
        case 'css':
          if (node) { node.textContent = op.css; }
          break;
        case 'prop':
          if (node) {
            if (op.value === null) { node.style.removeProperty(op.name); } else { node.style.setProperty(op.name, op.value); }
          }
          break;
        case 'events':
          if (node) { node.__zev = op.events || {}; }
          break;
        case 'value':
          if (node) { setValue(node, op.value); }
          break;
      }
    }
    // A select takes its value once its options exist.
    var focus = null;
    for (var j = 0; j < created.length; j++) {
      var c = created[j];
      if (c.__zvalue !== undefined) { setValue(c, c.__zvalue); delete c.__zvalue; }
      if (!c.isConnected) { continue; }
      if (c.hasAttribute('autofocus')) { focus = c; }
      if ('mounted' in c.__zev) { post({ kind: 'mounted', path: [c.__zid], value: '' }); }
    }
    if (focus) { focus.focus(); }
  }

  function onEvent(ev) {
    var kind = ev.type;
    var path = [];
    for (var n = ev.target; n && n !== document; n = n.parentNode) {
      var flags = n.__zev;
      if (!flags || !(kind in flags)) { continue; }
      path.push(n.__zid);
      if (flags[kind]) { ev.stopPropagation(); break; }
    }
    if (path.length === 0) { return; }
    var value = '';
    if (kind === 'input' || kind === 'change') {
      var v = ev.target.value;
      value = v === undefined || v === null ? '' : String(v);
    }
    post({ kind: kind, path: path, value: value });
  }

  for (var k = 0; k < KINDS.length; k++) { document.addEventListener(KINDS[k], onEvent, false); }
  Object.defineProperty(window, '__zev', { value: Object.freeze({ apply: apply }), writable: false });
})();
