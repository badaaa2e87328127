// Builds the page into <outdir>: index.html, assets/index-<hash>.js (the page script with the
// terminal library, its add-ons and the native bridge, one ES module) and assets/index-<hash>.css
// (the terminal library's style sheet). Usage: node build.mjs <outdir>
import { createHash } from 'node:crypto';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const outdir = process.argv[2] ? resolve(process.argv[2]) : join(here, 'dist');

// Names by content, so a changed asset never meets a stale copy.
function contentHash(text) {
  return createHash('sha256').update(text).digest('base64url').slice(0, 8);
}

// The served digests are taken of LF text; keep the output LF-only whatever the sources hold.
function lf(text) {
  return text.replace(/\r\n?/g, '\n');
}

async function bundle(entry, loader) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    format: loader === 'css' ? undefined : 'esm',
    target: loader === 'css' ? undefined : ['es2020'],
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    write: false,
    logLevel: 'warning',
    outdir: 'out',
  });
  if (result.outputFiles.length !== 1) throw new Error(`expected one output for ${entry}`);
  return lf(result.outputFiles[0].text);
}

const js = await bundle(join(here, 'src/main.js'), 'js');
const css = await bundle(join(here, 'node_modules/@xterm/xterm/css/xterm.css'), 'css');
const jsName = `index-${contentHash(js)}.js`;
const cssName = `index-${contentHash(css)}.css`;

const page = lf(await readFile(join(here, 'index.html'), 'utf8'));
const head =
  `<script type="module" src="./assets/${jsName}"></script>\n` +
  `<link rel="stylesheet" href="./assets/${cssName}">\n`;
if (!page.includes('</head>')) throw new Error('index.html has no </head>');
const html = page.replace('</head>', `${head}</head>`);

await rm(outdir, { recursive: true, force: true });
await mkdir(join(outdir, 'assets'), { recursive: true });
await writeFile(join(outdir, 'index.html'), html);
await writeFile(join(outdir, 'assets', jsName), js);
await writeFile(join(outdir, 'assets', cssName), css);
console.log(`page built into ${outdir}: ${jsName} (${js.length} chars), ${cssName} (${css.length} chars)`);
