import './style.css';
import { Controller } from './app/controller';
import { NativeBridge } from './bridge/nativeBridge';
import { Transport } from './bridge/transport';
import { Panel } from './ui/panel';

function boot(): void {
  const mount = document.getElementById('app');
  if (!mount) return;
  const bridge = new NativeBridge(new Transport(window));
  const controller = new Controller(bridge);
  new Panel(controller, mount);
  controller.start();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
