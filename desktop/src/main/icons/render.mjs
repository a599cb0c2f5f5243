// Renders the app's own icons (the install step's, not the pages') from the
// brand's app icon with the installed Chromium, then packs the Windows and
// macOS forms with icoutils' icotool and icnsutils' png2icns. Run by hand
// after changing the brand SVG; the files are committed:
//   node desktop/src/main/icons/render.mjs
//
//   32x32.png, 128x128.png, 128x128@2x.png (256 px)   the hicolor theme's sizes
//   icon.ico                                          16, 32, 48 and 256 px
//   icon.icns                                         16, 32, 48, 128, 256 and 512 px
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from '../../../web/test/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const svg = readFileSync(join(here, '../../../web/assets/brand/app-icon-b.svg'));
const work = mkdtempSync(join(tmpdir(), 'qvl-icons-'));
/** @param {number} size */
const png = (size) => join(work, `${size}.png`);

const browser = await launch();
const page = await browser.newPage();
for (const size of [16, 32, 48, 128, 256, 512]) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent('<html><body style="margin:0;background:transparent">' +
    `<img style="display:block;width:${size}px;height:${size}px" src="data:image/svg+xml;base64,${svg.toString('base64')}"></body></html>`);
  await page.waitForFunction(() => document.images[0].complete);
  writeFileSync(png(size), await page.screenshot({ omitBackground: true }));
}
await browser.close();

for (const [size, name] of [[32, '32x32.png'], [128, '128x128.png'], [256, '128x128@2x.png']]) {
  writeFileSync(join(here, String(name)), readFileSync(png(Number(size))));
}
execFileSync('icotool', ['-c', '-o', join(here, 'icon.ico'), ...[16, 32, 48].map(png), '-r', png(256)]);
execFileSync('png2icns', [join(here, 'icon.icns'), ...[16, 32, 48, 128, 256, 512].map(png)], { stdio: 'ignore' });
rmSync(work, { recursive: true });
console.log('32x32.png 128x128.png 128x128@2x.png icon.ico icon.icns');
