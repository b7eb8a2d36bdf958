import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';
import { pagePolicy, policyMeta } from './build-tools/contentPolicy';

/**
 * The plug-in opens the page from a file:// URL, where WebKitGTK and WebView2 refuse to
 * load module scripts from other files. So the build is one index.html with the
 * script (an IIFE, as a classic inline script at the end of <body>) and the CSS inlined.
 * Its Content-Security-Policy names those two texts by hash (build-tools/contentPolicy.ts),
 * so the meta element is written here, once the texts are final.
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
      if (/<script\b|<style\b|\sstyle=|\son[a-z]+=/i.test(html)) {
        this.error('single-file page: index.html has script, style or handler markup of its own; the policy allows only the bundle');
      }
      const styleText = `\n${styles.join('\n')}`;
      const scriptText = `\n${scripts.join('\n')}`;
      const charset = /<meta charset="utf-8"\s*\/?>/i;
      if (!charset.test(html)) this.error('single-file page: no <meta charset="utf-8"> to put the policy after');
      html = html.replace(charset, (tag) => `${tag}\n    ${policyMeta(pagePolicy([scriptText], [styleText]))}`);
      html = html.replace('</head>', () => `<style>${styleText}</style>\n</head>`);
      html = html.replace('</body>', () => `<script>${scriptText}</script>\n</body>`);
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
