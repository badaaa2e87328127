// The page's decisions that need no window: escaping, start sizes, the status table, file paths,
// quick-command ids and the markup built from data.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { escapeHtml } from '../src/escape.js';
import { folderOf, pickedPath } from '../src/paths.js';
import { projectCardHtml, projectListHtml, EMPTY_LIST_HTML } from '../src/project_cards.js';
import { quickCmdId, quickRowHtml } from '../src/quick_cmds.js';
import { statusChange } from '../src/status_table.js';
import { sizeFromPixels } from '../src/term_size.js';

test('escaping turns markup characters into entities and keeps the apostrophe', () => {
  const cases = [
    ['plain', 'plain'],
    ['a<b>&"c"', 'a&lt;b&gt;&amp;&quot;c&quot;'],
    ["it's", "it's"], // attributes are double-quoted, so the apostrophe is harmless
    ['&amp;', '&amp;amp;'], // an entity in data is shown literally
    ['中文<项目>', '中文&lt;项目&gt;'],
    [undefined, ''],
    [null, ''],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(escapeHtml(input), expected, String(input));
});

test('start size from the container', () => {
  const cases = [
    [0, 0, 99, 31], // not laid out yet: 800 x 600 assumed
    [300, 150, 40, 10], // a small container gets the minimum
    [808, 192.5, 100, 10],
    [1000, 700, 123, 36],
    [0, 385, 99, 20], // each side falls back on its own
  ];
  for (const [w, h, cols, rows] of cases) {
    assert.deepEqual(sizeFromPixels(w, h), { cols, rows }, `${w}x${h}`);
  }
});

test('status words and what they change', () => {
  const keep = undefined;
  const cases = [
    // status, name, connected before, -> connected, dot, text, rerender
    ['connected', undefined, false, true, 'on', '已连接服务器', true],
    ['disconnected', undefined, true, false, 'off', '服务器已断开', true],
    ['running', 'demo', false, keep, 'on', '运行中: demo', false],
    ['running', undefined, true, keep, 'on', '运行中: ', false],
    ['idle', undefined, true, keep, 'on', '已连接服务器', false],
    ['idle', undefined, false, keep, 'off', '连接中...', false],
    ['就绪', undefined, true, keep, keep, keep, false], // the end of initialisation changes nothing
    ['something', undefined, false, keep, keep, keep, false],
  ];
  for (const [status, name, before, connected, dot, text, rerender] of cases) {
    assert.deepEqual(statusChange(status, name, before), { connected, dot, text, rerender }, status);
  }
});

test('folder of a picked file', () => {
  const cases = [
    ['C:\\tools\\run.bat', 'C:\\tools'],
    ['/home/ann/bin/run.sh', '/home/ann/bin'],
    ['/srv/app\\odd/run.sh', '/srv/app\\odd'], // whichever separator comes last
    ['C:\\mixed/dir\\run.bat', 'C:\\mixed/dir'],
    ['/run.sh', '/'], // a file directly under the root
    ['run.sh', ''], // no folder: the working directory stays as it was
    ['', ''],
  ];
  for (const [path, folder] of cases) assert.equal(folderOf(path), folder, path);
});

test('the picker answers a text, an object with a path, or a cancel', () => {
  assert.equal(pickedPath('/a/b'), '/a/b');
  assert.equal(pickedPath({ path: '/a/b' }), '/a/b');
  for (const cancel of [null, undefined, 7, {}, { path: 3 }, ['/a']]) assert.equal(pickedPath(cancel), null);
});

test('quick-command ids that can be removed', () => {
  const cases = [
    ['7', 7],
    ['12abc', 12], // read as a decimal integer
    ['0', null],
    ['-3', null],
    ['abc', null],
    ['', null],
  ];
  for (const [text, id] of cases) assert.equal(quickCmdId(text), id, text);
});

test('markup built from data shows hostile names literally', () => {
  const hostile = { id: 'i"1', name: '<img src=x onerror=alert(1)>&"', path: 'C:\\a<b', command: 'x"y' };
  const card = projectCardHtml(hostile, { running: true, isBound: true, isConnected: true });
  assert.ok(!card.includes('<img'));
  assert.ok(card.includes('&lt;img src=x onerror=alert(1)&gt;&amp;&quot;'));
  assert.ok(card.includes('data-dir="i&quot;1"'));
  assert.ok(card.includes('class="project-card active"'));
  const row = quickRowHtml({ id: 3, command: 'echo "<hi>"' });
  assert.ok(row.includes('data-cmd="echo &quot;&lt;hi&gt;&quot;"'));
  assert.ok(row.includes('title="echo &quot;&lt;hi&gt;&quot;"'));
  assert.ok(row.includes('data-id="3"'));
});

test('card strip follows binding and connection', () => {
  const p = { id: 'a', name: 'demo', path: '/p', command: 'c', streaming_mode: 1 };
  const cases = [
    [false, false, '请先绑定', false],
    [false, true, '请先绑定', false],
    [true, false, '服务器未连接', false],
    [true, true, 'class="start-btn" data-name="demo"', true],
  ];
  for (const [isBound, isConnected, expected, online] of cases) {
    const card = projectCardHtml(p, { running: false, isBound, isConnected });
    assert.ok(card.includes(expected), `${isBound}/${isConnected}`);
    assert.equal(card.includes('stream-cb'), online);
  }
  assert.ok(projectCardHtml(p, { running: true, isBound: true, isConnected: true }).includes('class="stop-btn" data-dir="a"'));
  assert.ok(projectCardHtml({ ...p, streaming_mode: 1 }, { isBound: true, isConnected: true }).includes(' checked>'));
  assert.ok(!projectCardHtml({ ...p, streaming_mode: 2 }, { isBound: true, isConnected: true }).includes(' checked>'));
  assert.ok(projectCardHtml({}, { isBound: false, isConnected: false }).includes('<div class="project-name">?</div>'));
  assert.equal(projectListHtml([], new Set(), { isBound: true, isConnected: true }), EMPTY_LIST_HTML);
});
