// Bench bundle entry: the launcher's real modules, without the start-up.
import '../ui/src/style.css';
import { state, render } from '../ui/src/state.js';
import { renderScreen } from '../ui/src/router.js';

window.__bench = { state, render, renderScreen };
