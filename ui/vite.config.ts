import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';

/**
 * The plug-in opens the page from a file:// URL, where WebKitGTK and WebView2 refuse to
 * load module scripts from other files. So the build is one index.html with the
 * script (an IIFE, as a classic inline script at the end of <body>) and the CSS inlined.
 */
function singleFilePage(): Plugin {
  return {
    name: 'aurivox-single-file-page',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const htmlAsset = Object.values(bundle).find((a) => a.type === 'asset' && a.fileName.endsWith('.html'));
      if (!htmlAsset || htmlAsset.type !== 'asset') return;
      let html = String(htmlAsset.source);
      const scripts: string[] = [];
      const styles: string[] = [];
      const escapeRe = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

      for (const [name, item] of Object.entries(bundle)) {
        if (item.type === 'chunk' && name.endsWith('.js')) {
          html = html.replace(new RegExp(`<script\\b[^>]*\\bsrc="[^"]*${escapeRe(name)}"[^>]*>\\s*</script>\\s*`), '');
          // "</script" inside the code would end the inline element early.
          scripts.push(item.code.replace(/<\/(script)/gi, '<\\/$1'));
          delete bundle[name];
        } else if (item.type === 'asset' && name.endsWith('.css')) {
          html = html.replace(new RegExp(`<link\\b[^>]*\\bhref="[^"]*${escapeRe(name)}"[^>]*>\\s*`), '');
          styles.push(String(item.source).replace(/<\/(style)/gi, '<\\/$1'));
          delete bundle[name];
        }
      }
      if (/<script\b[^>]*\bsrc=|<link\b[^>]*rel="(?:stylesheet|modulepreload)"/i.test(html)) {
        this.error('single-file page: an external script or stylesheet reference was left in index.html');
      }
      html = html.replace('</head>', `<style>\n${styles.join('\n')}</style>\n</head>`);
      html = html.replace('</body>', `<script>\n${scripts.join('\n')}</script>\n</body>`);
      htmlAsset.source = html;
    },
  };
}

/** In `npm run dev` the page talks to the in-memory native side; builds never include it. */
function devMockNative(): Plugin {
  return {
    name: 'aurivox-dev-mock-native',
    apply: 'serve',
    transformIndexHtml(html) {
      return html.replace(
        '<script type="module" src="/src/main.ts"></script>',
        '<script type="module" src="/src/mock/install.ts"></script>\n    <script type="module" src="/src/main.ts"></script>',
      );
    },
  };
}

const customOutDir = process.env.AURIVOX_UI_OUT_DIR;

export default defineConfig({
  base: './',
  plugins: [devMockNative(), singleFilePage()],
  build: {
    outDir: customOutDir ? resolve(customOutDir) : 'dist',
    // Only our own dist/ is wiped; a folder handed in from outside may hold other files.
    emptyOutDir: !customOutDir,
    target: 'es2020',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        format: 'iife',
        codeSplitting: false,
      },
    },
  },
  server: {
    port: 5173,
    strictPort: false,
  },
});
