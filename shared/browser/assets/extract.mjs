// Build step: takes the automation script and the US keyboard layout out of playwright-core's bundled server code
// and writes them as a C++ source of two string views. Nothing of the package is evaluated: the script is a string
// literal found after its module marker and decoded here; the layout is an object literal turned into JSON text.
// The bundle and both results are checked by size and SHA-256 before anything is written.
//
//   node extract.mjs <package folder> <version> <bundle bytes> <bundle sha256> <script bytes> <script sha256>
//        <layout keys> <layout bytes> <output .cc>
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [pkg, version, bundleSize, bundleSha, scriptSize, scriptSha, layoutKeys, layoutBytes, out] =
  process.argv.slice(2);

function fail(text) {
  console.error(`extract: ${text}`);
  process.exit(1);
}
const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

const manifest = JSON.parse(readFileSync(join(pkg, 'package.json'), 'utf8'));
if (manifest.name !== 'playwright-core' || manifest.version !== version)
  fail(`${pkg} holds ${manifest.name} ${manifest.version}, not playwright-core ${version}; run scripts/setup`);

const bundle = readFileSync(join(pkg, 'lib', 'coreBundle.js'));
if (bundle.length !== Number(bundleSize) || sha256(bundle) !== bundleSha)
  fail(`lib/coreBundle.js is ${bundle.length} bytes with SHA-256 ${sha256(bundle)}, not the pinned one`);
const text = bundle.toString('latin1');

function after(marker) {
  const at = text.indexOf(`// ${marker}\n`);
  if (at < 0 || text.indexOf(`// ${marker}\n`, at + 1) >= 0) fail(`the marker ${marker} is not there exactly once`);
  return at + marker.length + 4;
}

// The first single-quoted literal after the marker, decoded.
function string_literal(from) {
  const open = text.indexOf("= '", from);
  if (open < 0) fail('no string literal after the script marker');
  let i = open + 3;
  let s = '';
  for (;;) {
    if (i >= text.length) fail('the script literal does not end');
    const c = text[i++];
    if (c === "'") break;
    if (c === '\n') fail('a line feed inside the script literal');
    if (c !== '\\') { s += c; continue; }
    const e = text[i++];
    const simple = { n: '\n', r: '\r', t: '\t', b: '\b', f: '\f', v: '\v', '0': '\0' };
    if (e in simple && !(e === '0' && /[0-9]/.test(text[i]))) s += simple[e];
    else if (e === 'x') { s += String.fromCharCode(parseInt(text.substr(i, 2), 16)); i += 2; }
    else if (e === 'u' && text[i] === '{') {
      const end = text.indexOf('}', i);
      s += String.fromCodePoint(parseInt(text.slice(i + 1, end), 16));
      i = end + 1;
    } else if (e === 'u') { s += String.fromCharCode(parseInt(text.substr(i, 4), 16)); i += 4; }
    else if (e === '\n') { /* line continuation */ }
    else if (/[1-9]/.test(e)) fail('an octal escape in the script literal');
    else s += e;
  }
  return s;
}

// The object literal assigned to USKeyboardLayout: comments dropped, the keypad constant replaced, then JSON.
function layout_object(from) {
  const start = text.indexOf('USKeyboardLayout = {', from);
  if (start < 0) fail('no keyboard layout after its marker');
  const open = text.indexOf('{', start);
  const close = text.indexOf('\n    };', open);
  if (close < 0) fail('the keyboard layout does not end');
  const body = text.slice(open, close + 6)
    .replace(/^\s*\/\/.*$/gm, '')
    .replace(/:\s*keypadLocation\b/g, ': 3')
    .replace(/'([^'\\\n]*)'/g, (_, inner) => JSON.stringify(inner))
    .replace(/\\0/g, '\\u0000');
  let parsed;
  try { parsed = JSON.parse(body); } catch (e) { fail(`the keyboard layout is not plain data: ${e.message}`); }
  return parsed;
}

const script = string_literal(after('packages/playwright-core/src/generated/injectedScriptSource.ts'));
const scriptBytes = Buffer.from(script, 'utf8');
if (!/^[\x00-\x7f]*$/.test(script)) fail('the script is not all ASCII');
if (scriptBytes.length !== Number(scriptSize) || sha256(scriptBytes) !== scriptSha)
  fail(`the script is ${scriptBytes.length} bytes with SHA-256 ${sha256(scriptBytes)}, not the pinned one`);

const layout = layout_object(after('packages/playwright-core/src/server/usKeyboardLayout.ts'));
if (Object.keys(layout).length !== Number(layoutKeys))
  fail(`the keyboard layout has ${Object.keys(layout).length} keys, not ${layoutKeys}`);
// Written as the published layout file is: tab-indented JSON and a final line feed.
const layoutText = JSON.stringify(layout, null, '\t') + '\n';
if (Buffer.byteLength(layoutText) !== Number(layoutBytes))
  fail(`the keyboard layout text is ${Buffer.byteLength(layoutText)} bytes, not ${layoutBytes}`);

// A C++ string literal in pieces of one line each; bytes outside printable ASCII as octal escapes.
function cxx(s) {
  const pieces = [];
  let cur = '';
  for (const ch of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(ch);
    if (c === '\\' || c === '"') cur += '\\' + c;
    else if (c === '\n') { cur += '\\n'; pieces.push(cur); cur = ''; }
    else if (ch >= 0x20 && ch < 0x7f) cur += c;
    else cur += '\\' + ch.toString(8).padStart(3, '0');
    if (cur.length > 4000) { pieces.push(cur); cur = ''; }
  }
  pieces.push(cur);
  return pieces.map((p) => `    "${p}"`).join('\n');
}

writeFileSync(out, `// Generated from playwright-core ${version} by shared/browser/assets/extract.mjs; do not edit.
#include <string_view>

namespace browser::inject::internal {
extern const std::string_view kInjectedScript;
extern const std::string_view kKeyboardLayout;
const std::string_view kInjectedScript{
${cxx(script)},
    ${scriptBytes.length}};
const std::string_view kKeyboardLayout{
${cxx(layoutText)},
    ${Buffer.byteLength(layoutText)}};
}  // namespace browser::inject::internal
`);
