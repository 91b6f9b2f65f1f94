import { Construction } from "lucide-react";
import { useTranslation } from "react-i18next";
import { EmptyState, PageHeader } from "../components/Display";

/** Stands in for a screen that is not built yet, so that its route and menu entry work. */
export function Placeholder({ titleKey, ns = "sidebar" }: { titleKey: string; ns?: string }) {
  const { t } = useTranslation();
  return (
    <div className="page">
      <PageHeader title={t(titleKey, { ns })} />
      <div className="page-card">
        <EmptyState icon={Construction} title={t("notAvailableYet")} />
      </div>
    </div>
  );
}
