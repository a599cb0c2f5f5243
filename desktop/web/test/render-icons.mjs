// Renders the PNG icons from their SVG sources with the installed Chromium
// (run by hand after changing a brand SVG; the PNGs are committed):
//   node desktop/web/test/render-icons.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './browser.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const renders = [
  ['assets/brand/app-icon.svg', 192, 'assets/brand/icon-192.png'],
  ['assets/brand/app-icon.svg', 512, 'assets/brand/icon-512.png'],
  ['assets/brand/app-icon-b.svg', 512, 'icons/icon-512.png'],
  ['assets/brand/app-icon-b.svg', 512, 'assets/brand/icon-512-b.png'],
  ['assets/brand/app-icon-b.svg', 512, 'assets/brand/preview-b.png'],
  ['assets/brand/app-icon-b.svg', 192, 'icons/icon-192.png'],
  ['assets/brand/maskable-b.svg', 512, 'icons/maskable-512.png'],
  ['assets/brand/maskable-b.svg', 180, 'icons/apple-touch-icon.png'],
  ['assets/brand/logo-b.svg', 32, 'icons/favicon-32.png'],
];
const browser = await launch();
const page = await browser.newPage();
for (const [src, size, out] of renders) {
  const svg = readFileSync(join(web, src), 'utf8');
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<html><body style="margin:0;background:transparent">` +
    `<img style="display:block;width:${size}px;height:${size}px" src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}"></body></html>`);
  await page.waitForFunction(() => document.images[0].complete);
  writeFileSync(join(web, out), await page.screenshot({ omitBackground: !out.includes('apple-touch') }));
  console.log(out);
}
await browser.close();
