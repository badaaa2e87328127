// Builds the page that runs the terminal library alone (xterm_alone.js) into <outdir>, with the
// page's own packages. Usage: node build_alone.mjs <outdir>
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const esbuild = createRequire(join(web, 'package.json'))('esbuild');
const outdir = resolve(process.argv[2]);

const result = await esbuild.build({
  entryPoints: [join(here, 'xterm_alone.js')],
  bundle: true,
  format: 'esm',
  target: ['es2020'],
  minify: true,
  legalComments: 'none',
  nodePaths: [join(web, 'node_modules')],
  write: false,
  logLevel: 'warning',
  outdir: 'out',
});
await mkdir(outdir, { recursive: true });
await writeFile(join(outdir, 'alone.js'), result.outputFiles[0].text);
await writeFile(join(outdir, 'xterm.css'), await readFile(join(web, 'node_modules/@xterm/xterm/css/xterm.css')));
await writeFile(
  join(outdir, 'index.html'),
  '<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="xterm.css">' +
    '<style>body{margin:0;background:#0c0c0c}#box{position:absolute;inset:0}</style>' +
    '<script type="module" src="alone.js"></script></head><body><div id="box"></div></body></html>\n',
);
