// Launcher page entry.
import './style.css';
import { state } from './state.js';
import { detectLanguage } from './i18n.js';
import { startLauncher } from './router.js';

state.lang = detectLanguage();
startLauncher();
