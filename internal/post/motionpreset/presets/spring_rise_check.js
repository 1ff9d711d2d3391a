// Runs the shipped "spring-rise" script against a minimal stand-in of the page: it must
// register under its id, mount cues under the root, and draw by time alone.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');

function element() {
  return {
    style: { cssText: '' },
    children: [],
    parentNode: null,
    textContent: '',
    appendChild(c) { c.parentNode = this; this.children.push(c); return c; },
    removeChild(c) { this.children = this.children.filter((x) => x !== c); c.parentNode = null; },
  };
}
global.window = {};
global.document = { createElement: element };
eval(fs.readFileSync(path.join(process.argv[2], 'preset.js'), 'utf8'));

const preset = window.__MOTION_SUBTITLES__['spring-rise'];
assert.ok(preset && typeof preset.mount === 'function');
const root = element();
const cue = { start: 1, end: 2, text: 'hi 好', units: [
  { text: 'hi ', start: 1, end: 1.6 }, { text: '好', start: 1.6, end: 2 }] };
const api = preset.mount(root, { cues: [cue], style: { size: 60, color: '#ffffff', highlightColor: '#ffe066' },
  params: {}, layout: { x: 0, y: 0, width: 1080, height: 1920 }, fontFamily: 'sans-serif' });
assert.strictEqual(typeof api.seek, 'function');
assert.strictEqual(root.children.length, 1);
const spans = root.children[0].children[0].children;
assert.deepStrictEqual(spans.map((s) => s.textContent), ['hi ', '好']);

api.seek(0.5);
assert.strictEqual(root.children[0].style.visibility, 'hidden');
api.seek(1.1);
assert.strictEqual(root.children[0].style.visibility, 'visible');
assert.strictEqual(spans[0].style.color, '#ffe066');
assert.strictEqual(spans[1].style.opacity, '0');
const early = spans[0].style.transform;
api.seek(1.9);
assert.strictEqual(spans[0].style.color, '#ffffff');
assert.strictEqual(spans[0].style.transform, 'translateY(0.0000em)');
api.seek(1.1);
assert.strictEqual(spans[0].style.transform, early);  // the same frame draws the same
api.destroy();
assert.strictEqual(root.children.length, 0);
console.log('spring-rise ok');
